// device.cpp -- stub.
#include "device/device.h"
DeviceRecord* DeviceList = nullptr;
std::array<usb_dev_handle*, maxDeviceSlots> deviceHandles{};
std::int32_t deviceCount = 0;
int scan_devices() { return 0; }
DeviceRecord* open_device(struct usb_device*, struct usb_bus*, int) { return nullptr; }
void close_device(DeviceRecord*) {}
void remove_marked_devices() {}
int rescan_devices() { return 0; }
void check_hotplug() {}
usb_dev_handle* hardware_scan_for(int, int) { return nullptr; }
int bus_number_from_dirname(const char*) { return 0; }
