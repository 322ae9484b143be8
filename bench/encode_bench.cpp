// encode_bench.cpp -- speed of the Pronto encoder on codes of 100 and 1000
// words. The encoder prints its announcement; the timed runs send that
// output to /dev/null so the figures measure encoding, not a terminal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "codec_workload.h"
#include "transmit/pronto.h"

namespace {

// Standard output goes to /dev/null while it lives; the reporter, which
// prints between runs, still reaches the terminal.
struct QuietStdout {
    int saved = -1;
    QuietStdout()
    {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
    }
};

void encode(benchmark::State& state)
{
    const std::string text = workload::code_of(static_cast<int>(state.range(0)));
    QuietStdout quiet;
    for (auto _ : state) {
        std::optional<TransmitBlock> block = pronto_encode(text, "bench.txt");
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(encode)->Arg(100)->Arg(1000);
BENCHMARK_MAIN();
