// decode_bench.cpp -- receive decoder throughput: packets per second for a
// stream of remote-control codes (about 70 records each) cut into 64-byte
// transfers, with codes finished in quiet mode and in display mode.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "codec_workload.h"
#include "receive/code_builder.h"
#include "receive/decoder.h"
#include "settings/settings.h"

namespace {

using workload::Bytes;
using workload::payloadPerPacket;

void run(benchmark::State& state)
{
    static const std::vector<Bytes> packets = workload::receive_packets(0x20DF10EFu, 0x01010101u);
    // The ring keeps its place between runs, so the stream must too.
    static std::size_t next = 0;
    for (auto _ : state) {
        const Bytes& p = packets[next];
        benchmark::DoNotOptimize(receive_decode(p.data(), int(p.size()) - 1));
        next = next + 1 == packets.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(packets[0].size()));
    // Every packet carries payloadPerPacket / 277 of a code.
    state.counters["codes"] = benchmark::Counter(double(state.iterations()) * payloadPerPacket / 277.0,
                                                 benchmark::Counter::kIsRate);
}

// Codes are formatted and handed to the output, which prints and saves nothing.
void BM_DecodeQuiet(benchmark::State& state)
{
    displayMode = 0;
    quietMode = 1;
    run(state);
}
BENCHMARK(BM_DecodeQuiet);

// Codes are also printed (standard output goes to /dev/null).
void BM_DecodeDisplay(benchmark::State& state)
{
    displayMode = 1;
    quietMode = 0;
    run(state);
}
BENCHMARK(BM_DecodeDisplay);

}  // namespace

// The decoder prints through stdout, which goes to /dev/null; the report
// goes to the original standard output.
int main(int argc, char** argv)
{
    int reportFd = ::dup(STDOUT_FILENO);
    if (reportFd < 0 || std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    std::ofstream report("/proc/self/fd/" + std::to_string(reportFd));
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
