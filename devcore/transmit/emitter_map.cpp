// emitter_map.cpp -- stub.
#include "transmit/emitter_map.h"
std::array<std::uint8_t, maxEmitters / 8> EmitterMap{};
void emitter_map_clear(std::uint8_t) {}
void emitter_map_set(std::int32_t) {}
void emitter_map_set_hex(const char*, std::size_t) {}
std::uint32_t emitter_map_bits(std::int32_t, std::int32_t) { return 0; }
void transmit_to_all_devices(std::uint8_t*, std::int32_t) {}
int device_bulk_send(const std::uint8_t*, std::int32_t, int) { return 0; }
int handle_bulk_send(usb_dev_handle*, const std::uint8_t*, std::int32_t, bool) { return 0; }
