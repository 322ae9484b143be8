#!/bin/sh
# Installs what is missing, configures, builds and runs every test.
#   tools/test.sh            warnings as errors, build dir build/
#   tools/test.sh --sanitize the same under ASan+UBSan, build dir build-asan/
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh
dir=build
flags="-DQB_WERROR=ON"
if [ "$1" = "--sanitize" ]; then
  dir=build-asan
  flags="$flags -DQB_SANITIZE=ON -DQB_BENCH=OFF"
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $flags
cmake --build "$dir" -j"$(nproc)"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 300
