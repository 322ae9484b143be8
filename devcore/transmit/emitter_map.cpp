// emitter_map.cpp -- the process-wide emitter selection, its cutting into one
// emitter word per deviceHandles slot, and the chunked bulk send of a packet.
#include "transmit/emitter_map.h"

#include <algorithm>

#include "device/device.h"
#include "device/status.h"
#include "hexword/hexword.h"
#include "platform/console.h"

std::array<std::uint8_t, maxEmitters / 8> EmitterMap{};  // bit per global emitter; zero = none selected

namespace {

constexpr int transmitEndpoint = 2;
constexpr int chunkBytes = 64;        // the device takes at most 64 bytes per transfer
constexpr int chunkTimeoutMs = 50;    // a stalled device holds the loop up at most this per chunk
constexpr int maxWordEmitters = 32;   // an emitter word has 32 bits
constexpr std::size_t maxMaskDigits = maxEmitters / 4;  // digits past this name no emitter

bool emitter_selected(std::int32_t n)
{
    std::int32_t bit = n - 1;
    return (EmitterMap[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1u;
}

void stamp_word(std::uint8_t* packet, std::uint32_t word)
{
    packet[0] = static_cast<std::uint8_t>(word & 0xFF);
    packet[1] = static_cast<std::uint8_t>((word >> 8) & 0xFF);
    packet[2] = static_cast<std::uint8_t>((word >> 16) & 0xFF);
    packet[3] = static_cast<std::uint8_t>((word >> 24) & 0xFF);
}

}  // namespace

void emitter_map_clear(std::uint8_t value)
{
    EmitterMap.fill(value);
}

void emitter_map_set(std::int32_t n)
{
    if (n < 1 || n > maxEmitters)
        return;
    std::int32_t bit = n - 1;
    EmitterMap[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(1u << (bit % 8));
}

void emitter_map_set_hex(const char* text, std::size_t length)
{
    if (text == nullptr)
        return;
    // Position p is digit length-1-p; only the last 256 digits can name an
    // emitter, so the walk starts there and never computes a number past 1024.
    std::size_t skip = length > maxMaskDigits ? length - maxMaskDigits : 0;
    for (std::size_t p = skip; p < length; ++p) {
        auto digit = static_cast<std::int32_t>(length - 1 - p);
        int value = hex_digit_value(text[p]);
        for (int j = 0; j < 4; ++j)
            if (value & (1 << j))
                emitter_map_set(4 * digit + j + 1);
    }
}

std::uint32_t emitter_map_bits(std::int32_t first, std::int32_t count)
{
    if (first < 1 || count < 1 || count > maxWordEmitters)
        return 0;
    if (static_cast<std::int64_t>(first) + count - 1 > maxEmitters)
        return 0;
    std::uint32_t word = 0;
    for (std::int32_t k = 0; k < count; ++k)
        if (emitter_selected(first + k))
            word |= 1u << k;
    return word;
}

void transmit_to_all_devices(std::uint8_t* packet, std::int32_t length)
{
    if (packet == nullptr || length < 4)
        return;
    std::int32_t slots = std::clamp(deviceCount, 0, maxDeviceSlots);
    std::int64_t first = 1;  // 64 bits: 127 slots of 32 pass 1024 but not the range of int64
    for (int i = 0; i < slots; ++i) {
        std::int32_t count = emitterCounts[static_cast<std::size_t>(i)];
        std::uint32_t word = first <= maxEmitters ? emitter_map_bits(static_cast<std::int32_t>(first), count) : 0;
        if (count > 0)
            first += count;
        // A closed device keeps its slot and its emitter numbers but gets nothing.
        if (word == 0 || deviceHandles[static_cast<std::size_t>(i)] == nullptr)
            continue;
        stamp_word(packet, word);
        device_bulk_send(packet, length, i);
    }
}

int device_bulk_send(const std::uint8_t* packet, std::int32_t length, int slot)
{
    if (deviceCount == 0 || slot < 0 || slot >= std::min(deviceCount, maxDeviceSlots))
        return 0;
    usb_dev_handle* handle = deviceHandles[static_cast<std::size_t>(slot)];
    if (handle == nullptr)
        return 0;
    return handle_bulk_send(handle, packet, length, false);
}

int handle_bulk_send(usb_dev_handle* handle, const std::uint8_t* packet, std::int32_t length, bool reportFailures)
{
    if (handle == nullptr || packet == nullptr)
        return 0;
    int result = 0;
    for (std::int32_t offset = 0; offset < length; offset += chunkBytes) {
        int size = std::min(chunkBytes, length - offset);
        // libusb 0.1 takes the bytes as plain char.
        const char* bytes = reinterpret_cast<const char*>(packet + offset);
        result = usb_bulk_write(handle, transmitEndpoint, bytes, size, chunkTimeoutMs);
        if (result < 0 && reportFailures)
            say("Quillbeam Disconnect\n");
    }
    return result;
}
