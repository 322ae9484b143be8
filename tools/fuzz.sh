#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang 14, replays every kept
# regression input, then fuzzes each target for a while from its seed corpus.
# Fails on any crash, sanitizer report, leak or time-out.
#   tools/fuzz.sh [seconds-per-target]     default 60
# New corpus entries go to build-fuzz/run/corpus/, crash inputs to
# build-fuzz/run/artifacts/; the committed corpus is only read.
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: tools/fuzz.sh [seconds-per-target]"; exit 2 ;;
esac

sh tools/deps.sh
need=""
command -v clang++-14 >/dev/null 2>&1 || need="$need clang-14"
dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'install ok installed' ||
  need="$need libclang-rt-14-dev"
if [ -n "$need" ]; then
  echo "Installing:$need"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq $need
fi

build="$root/build-fuzz"
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

run="$build/run"
mkdir -p "$run/artifacts"
passed=0
failed=0

# Target, then the longest input it is given (a daemon line and a client
# message are at most 16384 bytes).
for entry in decoder:8192 pronto:8192 send:16384 server:20000 take_codes:8192; do
  target=${entry%%:*}
  maxLen=${entry#*:}
  binary="$build/fuzz_$target"
  regressions="$root/fuzz/regressions/$target"
  log="$run/$target.log"
  dict=""
  [ -f "$root/fuzz/$target.dict" ] && dict="-dict=$root/fuzz/$target.dict"
  mkdir -p "$run/corpus/$target"
  # Targets print the device library's messages; only libFuzzer's own lines
  # (standard error) are kept. Paths are absolute: fuzz_send changes directory.
  common="-timeout=10 -max_len=$maxLen -artifact_prefix=$run/artifacts/$target-"

  ok=1
  inputs=$(find "$regressions" -type f ! -name '.*' 2>/dev/null | sort)
  if [ -n "$inputs" ]; then
    # shellcheck disable=SC2086
    if ! "$binary" $common $inputs >/dev/null 2>"$log.regressions" </dev/null; then
      echo "fuzz_$target: a regression input fails again:"
      grep -E 'ERROR|SUMMARY|Running|fuzz_' "$log.regressions" | head -20
      ok=0
    fi
  fi

  # shellcheck disable=SC2086
  if ! "$binary" $common $dict -max_total_time="$seconds" -print_final_stats=1 \
      "$run/corpus/$target" "$root/fuzz/corpus/$target" >/dev/null 2>"$log" </dev/null; then
    echo "fuzz_$target: crash (log $log):"
    grep -E -A12 '==ERROR|runtime error|fuzz_[a-z_]+: |deadly signal|Test unit written' "$log" | head -40
    ok=0
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  final=$(grep -E '^#[0-9]+.*cov:' "$log" | tail -1 | sed 's/^.*\(cov: .*\) rss:.*$/\1/')
  echo "fuzz_$target: ${runs:-?} runs in ${seconds} s; $final"
  if [ "$ok" = 1 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
