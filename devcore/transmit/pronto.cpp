// pronto.cpp -- turns Pronto hex code text into the device's transmit packet
// (header, carrier period, on/off durations) and sends it to all selected
// emitters or to one named device.
#include "transmit/pronto.h"

#include "device/device.h"
#include "hexword/hexword.h"
#include "transmit/emitter_map.h"
#include "platform/console.h"

namespace {

constexpr std::size_t headerBytes = 12;
constexpr std::size_t wordStride = 5;         // four digits and one separator
constexpr std::size_t frequencyAt = 5;        // word 2
constexpr std::size_t firstDurationAt = 20;   // word 5
constexpr std::int32_t maxDurations = 0xFFFF; // the packet's count field is 16 bits
constexpr double prontoClock = 0.241246;      // microseconds per frequency-word unit
constexpr double tickHz = 48000000.0;         // the device counts the period in 48 MHz ticks

// The four-digit word at pos; positions past the text read as 0.
std::uint32_t word_at(std::string_view text, std::size_t pos)
{
    return pos < text.size() ? hex_word_value(text.substr(pos), 4) : 0;
}

void put16(std::vector<std::uint8_t>& data, std::size_t at, std::uint32_t value)
{
    data[at] = static_cast<std::uint8_t>(value & 0xFF);
    data[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

}  // namespace

std::optional<TransmitBlock> pronto_encode(std::string_view text, const char* sourceName)
{
    // One buffer, sized for every duration word the text can hold.
    std::size_t length = text.size();
    std::size_t slots = length > firstDurationAt ? (length - firstDurationAt + wordStride - 1) / wordStride : 0;
    if (slots > static_cast<std::size_t>(maxDurations))
        slots = maxDurations;
    TransmitBlock block{static_cast<std::int32_t>(headerBytes), std::vector<std::uint8_t>(headerBytes + 2 * slots, 0)};
    put16(block.data, 4, 0xFFFF);

    std::uint32_t frequencyWord = word_at(text, frequencyAt);
    if (frequencyWord == 0) {
        say("Invalid frequency\n");
        return std::nullopt;
    }
    // The carrier is held in single precision on purpose: the period is taken
    // from this rounded value (from F = 1773 on it differs from the exact one).
    float carrierHz = static_cast<float>(1000000.0 / (frequencyWord * prontoClock));
    auto period = static_cast<std::uint32_t>(tickHz / carrierHz);
    put16(block.data, 8, period & 0xFFFF);
    put16(block.data, 10, (period & 0xFFFF) / 2);

    if (sourceName != nullptr)
        say("Transmitting '%s' at%5.1fkHz\n", sourceName, carrierHz * 0.001);
    else
        say("Transmitting command line args at%5.1fkHz\n", carrierHz * 0.001);

    std::int32_t durations = 0;
    bool on = true;
    for (std::size_t pos = firstDurationAt; pos < length && durations < maxDurations; pos += wordStride) {
        std::uint32_t d = word_at(text, pos);
        if (d == 0)
            break;  // a zero duration ends the code
        auto at = static_cast<std::size_t>(block.length);
        if (at + 2 > block.data.size())
            break;
        block.data[at] = static_cast<std::uint8_t>(d & 0xFF);
        block.data[at + 1] = static_cast<std::uint8_t>((d >> 8) | (on ? 0x80u : 0u));
        block.length += 2;
        ++durations;
        on = !on;
    }
    put16(block.data, 6, static_cast<std::uint32_t>(durations));
    block.data.resize(static_cast<std::size_t>(block.length));  // shrinks in place
    say("Encoded %d signals.\n", durations);
    return block;
}

void transmit_code(std::string_view text, const char* sourceName)
{
    std::optional<TransmitBlock> block = pronto_encode(text, sourceName);
    if (block)
        transmit_to_all_devices(block->data.data(), block->length);
}

void transmit_to_device(TransmitBlock& block, DeviceRecord* device)
{
    // Nothing goes through a closed device's handle.
    if (device == nullptr || device->handle == nullptr || block.length < 4 ||
        block.data.size() < static_cast<std::size_t>(block.length))
        return;
    // The named device takes the first 16 global emitters as its own 1 to 16.
    std::uint32_t word = emitter_map_bits(1, 16);
    for (std::size_t i = 0; i < 4; ++i)
        block.data[i] = static_cast<std::uint8_t>((word >> (8 * i)) & 0xFF);
    handle_bulk_send(device->handle, block.data.data(), block.length, true);
}
