// codec_workload.h -- the inputs of the codec benchmarks (encode_bench,
// decode_bench, codec_count): Pronto codes of a given length and receive
// packets of remote-control codes, built the same way everywhere so that the
// timed and the counted figures measure the same work.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace workload {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int payloadPerPacket = 58;  // a 64-byte transfer: 5 header bytes, payload, trailer

// A code of `words` words in all: the four header words, then durations.
inline std::string code_of(int words)
{
    std::string text = "0000 006D 0000 0000";
    for (int i = 4; i < words; ++i) {
        char word[8];
        std::snprintf(word, sizeof word, " %04X", 0x10 + (i % 0x200));
        text += word;
    }
    return text;
}

inline void put_space(Bytes& s, std::int64_t microseconds)
{
    std::int64_t ticks = microseconds * 48;
    int high = int(ticks / 65535), low = int(ticks % 65535);
    s.insert(s.end(), {0x21, std::uint8_t(high), std::uint8_t(high >> 8), std::uint8_t(low), std::uint8_t(low >> 8)});
}

inline void put_burst(Bytes& s, int cycles)
{
    s.insert(s.end(), {0x20, std::uint8_t(cycles), std::uint8_t(cycles >> 8)});
}

// One 32-bit code as a 38 kHz remote sends it: carrier, leader, 32 bits,
// stop burst, repeat gap: 69 records, 277 bytes.
inline void put_code(Bytes& s, std::uint32_t bits)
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

// payloadPerPacket codes (code i carries bits + i * step) make a whole number
// of full packets, so the list can be replayed in a loop with records still
// split at the same places.
inline std::vector<Bytes> receive_packets(std::uint32_t bits, std::uint32_t step)
{
    Bytes stream;
    for (int i = 0; i < payloadPerPacket; ++i)
        put_code(stream, bits + std::uint32_t(i) * step);
    std::vector<Bytes> packets;
    for (std::size_t at = 0; at < stream.size(); at += payloadPerPacket) {
        Bytes p{0x80, payloadPerPacket, 0, 0x10, 0x02};
        p.insert(p.end(), stream.begin() + long(at), stream.begin() + long(at + payloadPerPacket));
        p.push_back(0);
        packets.push_back(std::move(p));
    }
    return packets;
}

}  // namespace workload
