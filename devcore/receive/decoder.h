// decoder.h -- the receive stream decoder: appends each receive packet's
// payload to a 1024-byte ring and turns complete records into calls on the
// code builder (carrier, burst, space, end).
#pragma once
#include <array>
#include <cstdint>

inline constexpr int ringSize = 1024;
inline constexpr int ringSpill = 8;  // room for the longest record that wraps

struct ReceiveRing {
    std::array<std::uint8_t, ringSize + ringSpill> ring;  // ring, then spill area
    std::int32_t incomingBuffer_Write;  // next payload byte goes here, 0..1023
    std::int32_t incomingBuffer_Read;   // next record identifier, 0..1023
    std::uint16_t mcuTop;               // MCU top of the previous packet
    std::int32_t markCount;             // bursts since the last end of code
};

extern ReceiveRing receiveRing;

// packet: one transfer; received: its length minus one. Stores the payload
// and decodes every complete record. Returns 0; does nothing for received <= 0.
int receive_decode(const std::uint8_t* packet, int received);
