// selection.cpp -- stub.
#include "device/selection.h"
SelectionEntry* SelectionList = nullptr;
void add_requested_name(const char*) {}
void apply_name_selection() {}
DeviceRecord* find_device_by_name(const char*, bool*) { return nullptr; }
void announce_devices() {}
void release_selection_entry(DeviceRecord*) {}
