// device.cpp -- device discovery and the device list: the initial scan that
// fills the slot table, opening and claiming, closing, and the hot-plug
// rescan that matches attached devices against the list by (bus, devnum).
#include "device/device.h"

#include <cstdlib>

#include "device/pdata.h"
#include "device/selection.h"
#include "device/status.h"
#include "platform/console.h"

DeviceRecord* DeviceList = nullptr;
std::array<usb_dev_handle*, maxDeviceSlots> deviceHandles{};
std::int32_t deviceCount = 0;

namespace {

// 1 once scan_devices has run: devices are opened once per process.
bool scanDone = false;

bool is_quillbeam(const struct usb_device* dev)
{
    return dev->descriptor.idVendor == quillbeamVendorId && dev->descriptor.idProduct == quillbeamProductId;
}

// The bus number used to match records: the dirname's three digits, or the
// bus's location where the dirname does not start with three digits.
int bus_number_of(const struct usb_bus* bus)
{
    int number = bus_number_from_dirname(bus->dirname);
    return number >= 0 ? number : static_cast<int>(bus->location);
}

void append_record(DeviceRecord* record)
{
    if (DeviceList == nullptr) {
        DeviceList = record;
        return;
    }
    DeviceRecord* tail = DeviceList;
    while (tail->next != nullptr)
        tail = tail->next;
    tail->next = record;
}

// Initialises libusb and enumerates busses and devices; false, after saying
// which, when there are none.
bool enumerate_usb()
{
    usb_init();
    if (usb_find_busses() == 0) {
        say("No busses found!\n");
        return false;
    }
    if (usb_find_devices() == 0) {
        say("No devices found!\n");
        return false;
    }
    return true;
}

DeviceRecord* find_record(int busNumber, int deviceNumber)
{
    for (DeviceRecord* r = DeviceList; r != nullptr; r = r->next)
        if (r->busNumber == busNumber && r->deviceNumber == deviceNumber)
            return r;
    return nullptr;
}

}  // namespace

int bus_number_from_dirname(const char* dirname)
{
    if (dirname == nullptr)
        return -1;
    int number = 0;
    for (int i = 0; i < 3; i++) {
        char c = dirname[i];  // a NUL is no digit, so the walk never passes the end
        if (c < '0' || c > '9')
            return -1;
        number = number * 10 + (c - '0');
    }
    return number;
}

int scan_devices()
{
    if (scanDone)
        return deviceCount;
    scanDone = true;

    if (!enumerate_usb())
        return 0;

    // The slot table is full at maxDeviceSlots: further devices stay unopened.
    int leftOver = 0;
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
            if (!is_quillbeam(dev))
                continue;
            if (deviceCount >= maxDeviceSlots) {
                leftOver++;
                continue;
            }
            DeviceRecord* record = open_device(dev, bus, deviceCount);
            append_record(record);
            deviceCount++;
        }
    }
    if (leftOver > 0)
        say("Too many Quillbeams: only the first %d are used, %d left unopened.\n", maxDeviceSlots, leftOver);
    say("Found %d Quillbeam(s):\n", deviceCount);
    return deviceCount;
}

DeviceRecord* open_device(struct usb_device* dev, struct usb_bus* bus, int slot)
{
    int busNumber = static_cast<int>(bus->location);
    int deviceNumber = dev->devnum;
    usb_dev_handle* handle = usb_open(dev);
    if (handle == nullptr) {
        say(" Unable to open Quillbeam (bus %d, device %d).\n", busNumber, deviceNumber);
        std::exit(1);
    }
    int claimed = usb_claim_interface(handle, 0);
    if (claimed < 0) {
        say(" Unable to claim Quillbeam (%d).\n", claimed);
        std::exit(1);
    }
    if (slot >= 0 && slot < maxDeviceSlots)
        deviceHandles[static_cast<std::size_t>(slot)] = handle;

    // calloc: type, revision, emitterCount, present and removePending start at 0.
    auto* record = static_cast<DeviceRecord*>(std::calloc(1, sizeof(DeviceRecord)));
    if (record == nullptr) {
        say("Out of memory.\n");
        std::exit(1);
    }
    record->handle = handle;
    record->pdata = nullptr;
    record->interfaceNumber = 0;
    record->busNumber = busNumber;
    record->deviceNumber = deviceNumber;
    record->next = nullptr;
    read_status(record);
    return record;
}

void close_device(DeviceRecord* record)
{
    if (record == nullptr)
        return;
    if (record->handle != nullptr) {
        for (std::size_t i = 0; i < deviceHandles.size(); i++)
            if (deviceHandles[i] == record->handle)
                deviceHandles[i] = nullptr;
        usb_release_interface(record->handle, record->interfaceNumber);
        usb_close(record->handle);
        record->handle = nullptr;
    }

    release_selection_entry(record);
    DeviceRecord** link = &DeviceList;
    while (*link != nullptr && *link != record)
        link = &(*link)->next;
    if (*link == record)
        *link = record->next;
    if (record->pdata != nullptr)
        free_pdata(record->pdata);
    std::free(record);
}

void remove_marked_devices()
{
    for (;;) {
        DeviceRecord* marked = DeviceList;
        while (marked != nullptr && !marked->removePending)
            marked = marked->next;
        if (marked == nullptr)
            return;
        close_device(marked);
    }
}

std::array<DeviceIdentity, maxDeviceSlots> leftOutDevices{};
std::int32_t leftOutCount = 0;

void remember_left_out(const DeviceRecord* record)
{
    if (leftOutCount < maxDeviceSlots)
        leftOutDevices[static_cast<std::size_t>(leftOutCount++)] = {record->busNumber, record->deviceNumber};
}

namespace {
// Index of a left-out identity, or -1.
int left_out_index(int busNumber, int deviceNumber)
{
    for (int i = 0; i < leftOutCount; ++i)
        if (leftOutDevices[static_cast<std::size_t>(i)].busNumber == busNumber &&
            leftOutDevices[static_cast<std::size_t>(i)].deviceNumber == deviceNumber)
            return i;
    return -1;
}
}  // namespace

int rescan_devices()
{
    // A left-out device that is no longer attached is forgotten: whatever
    // comes at its address later is a new device.
    std::array<bool, maxDeviceSlots> stillThere{};

    for (DeviceRecord* r = DeviceList; r != nullptr; r = r->next)
        r->present = 0;

    int added = 0;
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
        int busNumber = bus_number_of(bus);
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
            if (!is_quillbeam(dev))
                continue;
            DeviceRecord* known = find_record(busNumber, dev->devnum);
            if (known != nullptr) {
                known->present = 1;
                continue;
            }
            int leftOut = left_out_index(busNumber, dev->devnum);
            if (leftOut >= 0) {
                stillThere[static_cast<std::size_t>(leftOut)] = true;
                continue;
            }
            DeviceRecord* record = open_device(dev, bus, -1);
            record->present = 1;
            append_record(record);
            added++;
        }
    }

    int kept = 0;
    for (int i = 0; i < leftOutCount; ++i)
        if (stillThere[static_cast<std::size_t>(i)])
            leftOutDevices[static_cast<std::size_t>(kept++)] = leftOutDevices[static_cast<std::size_t>(i)];
    leftOutCount = kept;

    int vanished = 0;
    for (DeviceRecord* r = DeviceList; r != nullptr; r = r->next)
        if (!r->present) {
            r->removePending = 1;
            vanished++;
        }
    if (vanished > 0)
        remove_marked_devices();
    if (added + vanished > 0)
        announce_devices();
    return vanished;
}

void check_hotplug()
{
    // Each result is the number of changes since the last call; a negative
    // one (e.g. no usbfs at all) is no change.
    int busChanges = usb_find_busses();
    int deviceChanges = usb_find_devices();
    int changes = (busChanges > 0 ? busChanges : 0) + (deviceChanges > 0 ? deviceChanges : 0);
    if (changes > 0)
        rescan_devices();
}

usb_dev_handle* hardware_scan_for(int busNumber, int deviceNumber)
{
    if (!enumerate_usb())
        return nullptr;
    say("hardware_scan_for(%d, %d)\n", busNumber, deviceNumber);
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
        if (bus_number_of(bus) != busNumber)
            continue;
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next)
            if (is_quillbeam(dev) && dev->devnum == deviceNumber)
                return usb_open(dev);
    }
    return nullptr;
}
