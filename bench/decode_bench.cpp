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

#include "receive/code_builder.h"
#include "receive/decoder.h"
#include "settings/settings.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int payloadPerPacket = 58;  // a 64-byte transfer: 5 header bytes, payload, trailer

void put_space(Bytes& s, std::int64_t microseconds)
{
    std::int64_t ticks = microseconds * 48;
    int high = int(ticks / 65535), low = int(ticks % 65535);
    s.insert(s.end(), {0x21, std::uint8_t(high), std::uint8_t(high >> 8), std::uint8_t(low), std::uint8_t(low >> 8)});
}

void put_burst(Bytes& s, int cycles) { s.insert(s.end(), {0x20, std::uint8_t(cycles), std::uint8_t(cycles >> 8)}); }

// One 32-bit code as a 38 kHz remote sends it: carrier, leader, 32 bits,
// stop burst, repeat gap: 69 records, 277 bytes.
void put_code(Bytes& s, std::uint32_t bits)
{
    s.insert(s.end(), {0x1F, std::uint8_t(1263 & 0xFF), std::uint8_t(1263 >> 8), 0, 0});
    put_burst(s, 342);
    put_space(s, 4500);
    for (int i = 0; i < 32; ++i) {
        put_burst(s, 21);
        put_space(s, (bits >> i) & 1 ? 1690 : 560);
    }
    put_burst(s, 21);
    put_space(s, 40000);
}

// payloadPerPacket codes make a whole number of full packets, so the packet
// list can be replayed in a loop with records still split at the same places.
std::vector<Bytes> build_packets()
{
    Bytes stream;
    for (int i = 0; i < payloadPerPacket; ++i)
        put_code(stream, 0x20DF10EFu + std::uint32_t(i) * 0x01010101u);
    std::vector<Bytes> packets;
    for (std::size_t at = 0; at < stream.size(); at += payloadPerPacket) {
        Bytes p{0x80, payloadPerPacket, 0, 0x10, 0x02};
        p.insert(p.end(), stream.begin() + long(at), stream.begin() + long(at + payloadPerPacket));
        p.push_back(0);
        packets.push_back(std::move(p));
    }
    return packets;
}

void run(benchmark::State& state)
{
    static const std::vector<Bytes> packets = build_packets();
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
