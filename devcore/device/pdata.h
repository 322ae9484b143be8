// pdata.h -- the device's persistent data block (name, group, order, mode):
// the request/reply exchange, the per-record cache and the write-back.
#pragma once
#include <cstdint>
#include "device/device.h"

// The 56-byte block in the device's layout.
struct PersistentData {
    std::uint8_t reserved0;      // not interpreted
    std::uint8_t order;          // order number
    char name[10];               // up to 9 characters, NUL within the 10 bytes
    char group[10];              // same form as name
    std::uint8_t mode;           // 0 = Mini, 1 = Expanded
    std::uint8_t reserved[33];   // not interpreted
};
static_assert(sizeof(PersistentData) == 56);

// Sends the request and makes up to 10 reads for the reply. On success
// returns the block (4 bytes into a fresh, zeroed 64-byte reply buffer owned
// by the caller through the returned pointer; free with free_pdata). With no
// reply prints "No persistent data returned from Quillbeam - Firmware >=3.42
// is required.\n" and returns null.
PersistentData* read_pdata_or_null(usb_dev_handle* handle);

// read_pdata_or_null, but a missing reply ends the program with status 1.
PersistentData* read_pdata(usb_dev_handle* handle);

// Releases a block returned by the readers.
void free_pdata(PersistentData* block);

// Cached access: reads the block on first use. A missing reply exits
// (status 1) unless allowFailure, in which case null is returned.
PersistentData* device_pdata(DeviceRecord* record, bool allowFailure = false);

// Sends a whole block (60-byte packet 7F 03 00 3C + block) to endpoint 0x01;
// returns the bulk write's result.
int write_pdata(usb_dev_handle* handle, const PersistentData* block);

int set_pdata_order(usb_dev_handle* handle, int value);
int set_pdata_mode(usb_dev_handle* handle, int value);
int set_pdata_name(usb_dev_handle* handle, const char* text);
int set_pdata_group(usb_dev_handle* handle, const char* text);

// Prints the fields of a 64-byte reply buffer when its layout version is 3.
void print_pdata(const std::uint8_t* reply);

// Bounded comparisons of a block's name (10 bytes, NUL or not).
bool pdata_name_equals(const PersistentData* block, const char* text);
bool pdata_name_has_prefix(const PersistentData* block, const char* prefix);
