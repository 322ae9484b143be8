// codec_count.cpp -- a fixed amount of Pronto encoding or receive decoding,
// for instruction counts under callgrind (bench/codec_callgrind.sh): only the
// function run_workload is collected, so its cost divided by the repeats is
// the cost of one code or one packet.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec_workload.h"
#include "receive/decoder.h"
#include "settings/settings.h"
#include "transmit/pronto.h"

namespace {

using workload::Bytes;

constexpr std::uint32_t codeBits = 0x20DF10EFu;

// The 32-bit remote code as Pronto text: 4 header words, 68 durations.
std::string remote_code_text()
{
    std::string text = "0000 006D 0022 0000 0156 00AB";
    for (int i = 0; i < 32; ++i)
        text += (codeBits >> i) & 1 ? " 0016 0041" : " 0016 0016";
    text += " 0016 05F7";
    return text;
}

std::size_t sink;  // keeps the encoder's results alive

// The collected region: `repeats` codes encoded, or packets decoded.
__attribute__((noinline)) void run_workload(const std::string& text, const std::vector<Bytes>& packets, int repeats)
{
    if (!packets.empty()) {
        std::size_t next = 0;
        for (int k = 0; k < repeats; ++k) {
            const Bytes& p = packets[next];
            receive_decode(p.data(), int(p.size()) - 1);
            next = next + 1 == packets.size() ? 0 : next + 1;
        }
        return;
    }
    for (int k = 0; k < repeats; ++k) {
        std::optional<TransmitBlock> block = pronto_encode(text, nullptr);
        sink += block ? block->data.size() : 0;
    }
}

}  // namespace

// codec_count encode-remote|encode-100|encode-1000|decode REPEATS
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: codec_count encode-remote|encode-100|encode-1000|decode REPEATS\n");
        return 2;
    }
    int repeats = std::atoi(argv[2]);
    // Both print their messages; the counts are of the work, so the text goes
    // to /dev/null (the write calls stay in the count).
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    displayMode = 0;
    quietMode = 1;
    std::string text;
    std::vector<Bytes> packets;
    if (std::strcmp(argv[1], "encode-remote") == 0)
        text = remote_code_text();
    else if (std::strcmp(argv[1], "encode-100") == 0)
        text = workload::code_of(100);
    else if (std::strcmp(argv[1], "encode-1000") == 0)
        text = workload::code_of(1000);
    else if (std::strcmp(argv[1], "decode") == 0)
        packets = workload::receive_packets(codeBits, 0);  // the remote code, 58 times
    else
        return 2;
    run_workload(text, packets, repeats);
    return sink == 1 ? 1 : 0;
}
