// pronto.h -- Pronto hex code text to the device's transmit packet, and the
// two ways of sending a packet: to all selected emitters or to one device.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct DeviceRecord;

// One encoded transmit packet; owns its bytes.
struct TransmitBlock {
    std::int32_t length;             // packet bytes: 12 + 2 * durations
    std::vector<std::uint8_t> data;  // the packet; capacity set once, before encoding
};

// Encodes a code text. sourceName is the code file's name, or null for an
// inline code. Prints the announcement and "Encoded %d signals.\n"; returns
// no block (after "Invalid frequency\n") when the frequency word is 0.
std::optional<TransmitBlock> pronto_encode(std::string_view text, const char* sourceName);

// Encodes and sends to every device with a selected emitter.
void transmit_code(std::string_view text, const char* sourceName);

// Sends to one device with the map's first 16 emitters as its emitter word;
// prints "Quillbeam Disconnect\n" for each failed chunk.
void transmit_to_device(TransmitBlock& block, DeviceRecord* device);
