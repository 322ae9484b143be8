// selection.h -- picking devices by the name in their pdata block, and the
// device listing that shows how emitter numbers fall on the devices.
#pragma once
#include "device/device.h"

struct SelectionEntry {
    DeviceRecord* device;        // the device that claimed this name, or null
    SelectionEntry* next;        // next entry; null at the end
    const char* requestedName;   // rest of the -s argument, not copied; may be empty
};

// Head of the daemon's requested names, in command-line order.
extern SelectionEntry* SelectionList;

void add_requested_name(const char* name);
// Marks (removePending) every device that no requested name selects and warns
// about names no device claimed. Exits (status 1) on a device without pdata.
void apply_name_selection();
// Exact, case-sensitive match on the pdata name, in DeviceList order; null
// when none. When pdataFailed is given, a device that does not answer the
// pdata request stops the walk: *pdataFailed = true and null is returned;
// otherwise such a device ends the program (status 1).
DeviceRecord* find_device_by_name(const char* name, bool* pdataFailed = nullptr);
// Prints the listing when two or more devices are in DeviceList.
void announce_devices();
// Unlinks and frees the first entry claimed by the record (close_device's step).
void release_selection_entry(DeviceRecord* record);
