// emitter_map.h -- the 1024-emitter selection of the send command line and
// its cutting into one emitter word per device slot; sending one packet to
// every device that has a selected emitter.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <usb.h>

inline constexpr int maxEmitters = 1024;

// Bit (n-1)%8 of byte (n-1)/8 selects global emitter n (1..1024).
extern std::array<std::uint8_t, maxEmitters / 8> EmitterMap;

void emitter_map_clear(std::uint8_t value);
// Selects emitter n when 1 <= n <= 1024; otherwise changes nothing.
void emitter_map_set(std::int32_t n);
// Selects the emitters named by a hex mask, last character = emitters 1-4.
void emitter_map_set_hex(const char* text, std::size_t length);
// count map bits from emitter first on, as an emitter word; 0 when the range
// is not wholly inside 1..1024 or count is not 1..32.
std::uint32_t emitter_map_bits(std::int32_t first, std::int32_t count);
// Stamps each slot's emitter word into packet bytes 0-3 and sends it to every
// slot whose word is not 0; closed slots are skipped, keeping their numbers.
void transmit_to_all_devices(std::uint8_t* packet, std::int32_t length);
// Sends length bytes to the slot's endpoint 2 in chunks of at most 64 bytes
// (50 ms each). Returns the last chunk's result; 0 when nothing was sent.
int device_bulk_send(const std::uint8_t* packet, std::int32_t length, int slot);
// The same chunked send on one handle (the named-device path).
int handle_bulk_send(usb_dev_handle* handle, const std::uint8_t* packet, std::int32_t length, bool reportFailures);
