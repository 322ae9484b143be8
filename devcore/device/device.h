// device.h -- device discovery and the device list: finds Quillbeam devices
// (10C4:0003) through libusb 0.1, opens and claims them, follows hot-plug and
// keeps one DeviceRecord per open device plus the slot table of the first scan.
#pragma once
#include <array>
#include <cstdint>
#include <usb.h>

struct PersistentData;

inline constexpr int quillbeamVendorId = 0x10C4;
inline constexpr int quillbeamProductId = 0x0003;
inline constexpr int maxDeviceSlots = 127;

// One open device. Created by open_device, freed by close_device.
struct DeviceRecord {
    usb_dev_handle* handle;      // the open device; null once closed
    PersistentData* pdata;       // cached pdata block; null until first read
    std::int32_t interfaceNumber; // interface released at close (0)
    std::int32_t type;           // device type shown by the listing
    std::int32_t revision;       // device revision from its status report
    std::int32_t busNumber;      // usb_bus location when opened
    std::int32_t deviceNumber;   // usb_device devnum when opened, 0..255
    std::int32_t emitterCount;   // emitters from its status report, 0 = none reported
    std::uint8_t present;        // scratch flag of rescan_devices
    std::uint8_t removePending;  // 1 = to be closed by remove_marked_devices
    DeviceRecord* next;          // next record; null at the tail
};

// Head of the list of open devices, in scan order, rescans appended.
extern DeviceRecord* DeviceList;
// Handles of the devices opened by the initial scan, by slot. A slot whose
// device has been closed holds null: its emitter numbers stay reserved.
extern std::array<usb_dev_handle*, maxDeviceSlots> deviceHandles;
// Number of slots filled by the initial scan; never lowered.
extern std::int32_t deviceCount;

// A device that the daemon's -s names left out at start-up stays attached;
// rescans must not open it again while it stays there. Full table: further
// left-out devices are not remembered (a rescan may then take them).
struct DeviceIdentity {
    std::int32_t busNumber;
    std::int32_t deviceNumber;
};
extern std::array<DeviceIdentity, maxDeviceSlots> leftOutDevices;
extern std::int32_t leftOutCount;  // used entries of leftOutDevices
void remember_left_out(const DeviceRecord* record);

// Initialises libusb and opens every attached Quillbeam (each once per
// process: a later call opens nothing and returns deviceCount). Prints
// "Found %d Quillbeam(s):\n". Returns deviceCount, 0 without busses/devices.
// Exits with status 1 when a device cannot be opened or claimed. Devices
// beyond maxDeviceSlots stay unopened (one message says how many).
int scan_devices();

// Opens and claims one device; returns its unlinked record. slot >= 0 also
// stores the handle in deviceHandles[slot]. Exits with status 1 on failure.
// Reads one status report into the record (read_status, blocks up to 1500 ms).
DeviceRecord* open_device(struct usb_device* dev, struct usb_bus* bus, int slot);

// Releases and closes the record's device, nulls its deviceHandles slot,
// frees its selection entry, unlinks and frees the record.
void close_device(DeviceRecord* record);

// Closes and removes every record whose removePending is set.
void remove_marked_devices();

// Matches the attached devices against DeviceList: opens and appends new
// ones, removes vanished ones, prints the listing on a change. Returns the
// number removed.
int rescan_devices();

// Runs rescan_devices when libusb reports a change of busses or devices
// (negative results count as no change).
void check_hotplug();

// Returns an open, unclaimed handle of the Quillbeam at (bus, devnum), or null.
usb_dev_handle* hardware_scan_for(int busNumber, int deviceNumber);

// Bus number from the first three characters of a bus directory name
// ("001" gives 1); -1 when they are not three digits (callers then use the
// bus's location).
int bus_number_from_dirname(const char* dirname);
