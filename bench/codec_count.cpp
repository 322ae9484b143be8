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

#include "receive/decoder.h"
#include "settings/settings.h"
#include "transmit/pronto.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int payloadPerPacket = 58;  // a 64-byte transfer: 5 header bytes, payload, trailer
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

// A code of `words` words in all, as the encoder benchmark builds it.
std::string code_of(int words)
{
    std::string text = "0000 006D 0000 0000";
    for (int i = 4; i < words; ++i) {
        char word[8];
        std::snprintf(word, sizeof word, " %04X", 0x10 + (i % 0x200));
        text += word;
    }
    return text;
}

void put_space(Bytes& s, std::int64_t microseconds)
{
    std::int64_t ticks = microseconds * 48;
    int high = int(ticks / 65535), low = int(ticks % 65535);
    s.insert(s.end(), {0x21, std::uint8_t(high), std::uint8_t(high >> 8), std::uint8_t(low), std::uint8_t(low >> 8)});
}

void put_burst(Bytes& s, int cycles) { s.insert(s.end(), {0x20, std::uint8_t(cycles), std::uint8_t(cycles >> 8)}); }

// The same code as the receiver reports it: carrier, leader, 32 bits, stop
// burst, repeat gap; 69 records, 277 bytes.
void put_code(Bytes& s)
{
    s.insert(s.end(), {0x1F, std::uint8_t(1263 & 0xFF), std::uint8_t(1263 >> 8), 0, 0});
    put_burst(s, 342);
    put_space(s, 4500);
    for (int i = 0; i < 32; ++i) {
        put_burst(s, 21);
        put_space(s, (codeBits >> i) & 1 ? 1690 : 560);
    }
    put_burst(s, 21);
    put_space(s, 40000);
}

// payloadPerPacket codes fill a whole number of packets, so the list can be
// replayed with records split at the same places.
std::vector<Bytes> receive_packets()
{
    Bytes stream;
    for (int i = 0; i < payloadPerPacket; ++i)
        put_code(stream);
    std::vector<Bytes> packets;
    for (std::size_t at = 0; at < stream.size(); at += payloadPerPacket) {
        Bytes p{0x80, payloadPerPacket, 0, 0x10, 0x02};
        p.insert(p.end(), stream.begin() + long(at), stream.begin() + long(at + payloadPerPacket));
        p.push_back(0);
        packets.push_back(std::move(p));
    }
    return packets;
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
        text = code_of(100);
    else if (std::strcmp(argv[1], "encode-1000") == 0)
        text = code_of(1000);
    else if (std::strcmp(argv[1], "decode") == 0)
        packets = receive_packets();
    else
        return 2;
    run_workload(text, packets, repeats);
    return sink == 1 ? 1 : 0;
}
