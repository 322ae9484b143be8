// pdata.cpp -- stub.
#include "device/pdata.h"
PersistentData* read_pdata_or_null(usb_dev_handle*) { return nullptr; }
PersistentData* read_pdata(usb_dev_handle*) { return nullptr; }
void free_pdata(PersistentData*) {}
PersistentData* device_pdata(DeviceRecord* r, bool) { return r->pdata; }
int write_pdata(usb_dev_handle*, const PersistentData*) { return 0; }
int set_pdata_order(usb_dev_handle*, int) { return 0; }
int set_pdata_mode(usb_dev_handle*, int) { return 0; }
int set_pdata_name(usb_dev_handle*, const char*) { return 0; }
int set_pdata_group(usb_dev_handle*, const char*) { return 0; }
void print_pdata(const std::uint8_t*) {}
bool pdata_name_equals(const PersistentData*, const char*) { return false; }
bool pdata_name_has_prefix(const PersistentData*, const char*) { return false; }
