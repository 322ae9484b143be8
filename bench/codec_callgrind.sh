#!/bin/sh
# codec_callgrind.sh -- instructions per code (encoder) and per packet and per
# code (decoder) under callgrind, beside the Google Benchmark figures.
#   bench/codec_callgrind.sh [BUILD_DIR]   (default: QB_BUILD_DIR or build/)
# Needs valgrind; the build tree needs bench/codec_count, encode_bench, decode_bench.
set -e
build=${1:-${QB_BUILD_DIR:-build}}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Total instructions (Ir) of run_workload for one workload.
count() {
    valgrind --tool=callgrind --toggle-collect='*run_workload*' \
        --callgrind-out-file="$out/cg.$1" "$build/bench/codec_count" "$1" "$2" 2>/dev/null
    awk '/^totals:/ {print $2}' "$out/cg.$1"
}

# A receive packet carries 58 of a code's 277 bytes.
echo "callgrind (instructions):"
for w in encode-remote encode-100 encode-1000; do
    n=1000
    ir=$(count "$w" "$n")
    echo "$w $n $ir" | awk '{printf "  %-14s %12.0f per code\n", $1, $3 / $2}'
done
n=5000
ir=$(count decode "$n")
echo "$n $ir" | awk '{printf "  %-14s %12.0f per packet %12.0f per code (277-byte code, 58 bytes per packet)\n", "decode", $2 / $1, $2 / $1 * 277 / 58}'

echo "Google Benchmark:"
"$build/bench/encode_bench" --benchmark_min_time=0.5 2>/dev/null | grep -E '^(encode|Benchmark|-)' | grep -v '^-'
"$build/bench/decode_bench" --benchmark_min_time=0.5 2>/dev/null | grep -E '^(BM_|Benchmark)'
