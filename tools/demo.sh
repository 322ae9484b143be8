#!/bin/sh
# The main job with no hardware: installs what is missing, builds, and runs
# quillbeamd and quillbeam_record against two software Quillbeams.
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target quillbeamd quillbeam_record
/usr/bin/python3 tools/demo.py build
