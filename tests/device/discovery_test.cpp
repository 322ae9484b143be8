// discovery_test.cpp -- the initial scan, open and claim failures, the slot
// table, closing, and hot-plug rescans on scripted busses and devices.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/selection.h"
#include "device/status.h"
#include "device_test_util.h"
#include "fakeusb.h"

using devtest::calls_starting;
using devtest::device_list;
using devtest::expect_in_child;
using devtest::scan_quietly;
using fakeusb::FakeDevice;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// One scan scenario: the label shown by SCOPED_TRACE, a setup that scripts fakeusb before the
// scan, the exact stdout the scan must print, and the value scan_devices must return.
struct ScanOutcomeCase {
    const char* label;
    std::function<void()> setup;
    const char* output;
    int result;
};

// Scans that open nothing: no USB, no bus, no device, no Quillbeam.
TEST(ScanDevices, OutcomesWithoutQuillbeams)
{
    const std::vector<ScanOutcomeCase> cases = {
        // libusb 0.1 gives -2 without usbfs: not "no busses", so the scan goes on.
        {"no USB at all", [] {}, "No devices found!\n", 0},
        {"no busses", [] { fakeusb::force_find_busses(0); }, "No busses found!\n", 0},
        {"busses but no devices", [] { fakeusb::force_find_busses(1); }, "No devices found!\n", 0},
        {"only other devices",
         [] {
             fakeusb::add_device(1, 1, 0x1234, 0x5678);
             fakeusb::add_device(1, 2, 0x10C4, 0x0004);  // right vendor, other product
             fakeusb::add_device(2, 1, 0x10C5, 0x0003);  // other vendor, right product
         },
         "Found 0 Quillbeam(s):\n", 0},
    };
    // Each case gets its own child, so a case's scripted busses and its single scan never leak
    // into the next case.
    for (const ScanOutcomeCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case needs a process that has not scanned yet.
        expect_in_child(
            [&] {
                fakeusb::reset();
                c.setup();
                // The redirect comes after setup and before the scan, so only the scan's own
                // messages reach the anchored regex; any extra line makes the case fail.
                devtest::stdout_to_stderr();
                int result = scan_devices();
                // Every case expects 0, so the result alone proves nothing: the case also requires
                // that no libusb call starting with "open" was logged, that DeviceList is empty
                // and that deviceCount is still zero.
                bool nothingOpened = calls_starting("open") == 0 && DeviceList == nullptr && deviceCount == 0;
                return result == c.result && nothingOpened;
            },
            "^" + devtest::literal(c.output) + "$");
    }
}

// A fake device's address and vendor; the product is left to add_device's default.
struct Placed {
    int bus, devnum, vendor;
};

// One plug-in order and the order in which the scan must list and slot the Quillbeams that result.
struct ScanOrderCase {
    const char* label;
    std::vector<Placed> attached;  // in the order they are plugged in
    std::vector<int> expected;     // indexes into attached, in DeviceList/slot order
};

TEST(ScanDevices, OpensEveryQuillbeamInBusAndDeviceOrder)
{
    // In the third case the bus-2 device is plugged in first, so the expected order is (2,1),
    // (2,7), (1,5), (1,6), and the 0x1234 device is skipped. In the second case (1,4) still comes
    // before (1,2), so the expected order within a bus is plug order, not device number.
    const std::vector<ScanOrderCase> cases = {
        {"one device", {{1, 4, 0x10C4}}, {0}},
        {"two on one bus", {{1, 4, 0x10C4}, {1, 2, 0x10C4}}, {0, 1}},
        {"two busses, interleaved with others",
         {{2, 1, 0x10C4}, {1, 3, 0x1234}, {1, 5, 0x10C4}, {2, 7, 0x10C4}, {1, 6, 0x10C4}},
         {0, 3, 2, 4}},
    };
    for (const ScanOrderCase& c : cases) {
        SCOPED_TRACE(c.label);
        expect_in_child(
            [&] {
                fakeusb::reset();
                std::vector<FakeDevice*> devs;
                for (const Placed& p : c.attached)
                    devs.push_back(&fakeusb::add_device(p.bus, p.devnum, p.vendor));
                devtest::stdout_to_stderr();
                int result = scan_devices();
                std::vector<DeviceRecord*> list = device_list();
                // The return value, deviceCount and the list length must all equal the number of
                // Quillbeams expected.
                bool ok = result == static_cast<int>(c.expected.size()) && deviceCount == result &&
                          list.size() == c.expected.size();
                for (std::size_t k = 0; ok && k < list.size(); k++) {
                    const FakeDevice* want = devs[static_cast<std::size_t>(c.expected[k])];
                    const DeviceRecord* r = list[k];
                    // Record k must wrap the expected fake device, and slot k must hold the same
                    // handle. Each record must also have interface 0, no pdata read yet and no
                    // removal mark, and its device must have been opened and claimed exactly once.
                    ok = fakeusb::device_of(r->handle) == want && deviceHandles[k] == r->handle &&
                         r->busNumber == want->busNumber && r->deviceNumber == want->devnum &&
                         r->interfaceNumber == 0 && r->pdata == nullptr && r->removePending == 0 &&
                         want->claims == 1 && want->opens == 1;
                }
                // Slots past the last record must stay null.
                for (std::size_t k = list.size(); ok && k < deviceHandles.size(); k++)
                    ok = deviceHandles[k] == nullptr;
                return ok;
            },
            "^Found " + std::to_string(c.expected.size()) + " Quillbeam\\(s\\):\n$");
    }
}

// A second scan in the same process returns the count from the first scan and prints the same
// line. It touches libusb not at all, which is why the call log is compared by size.
TEST(ScanDevices, LaterCallOpensNothingAndReturnsTheCount)
{
    fakeusb::reset();
    fakeusb::add_device(1, 2);
    CaptureStdout();
    ASSERT_EQ(scan_devices(), 1);
    fakeusb::add_device(1, 3);  // attached later: only a rescan may take it
    std::size_t callsBefore = fakeusb::calls.size();
    EXPECT_EQ(scan_devices(), 1);
    EXPECT_EQ(GetCapturedStdout(), "Found 1 Quillbeam(s):\n");
    EXPECT_EQ(fakeusb::calls.size(), callsBefore);
    EXPECT_EQ(device_list().size(), 1u);
}

// 130 Quillbeams: 120 on bus 1 and 10 on bus 2. The slot table takes the first 127 in scan order
// (all of bus 1 plus seven of bus 2) and reports the three it leaves.
TEST(ScanDevices, MoreThanTheSlotTableLeavesTheRestUnopened)
{
    fakeusb::reset();
    std::vector<FakeDevice*> devs;
    for (int n = 1; n <= 120; n++)
        devs.push_back(&fakeusb::add_device(1, n));
    for (int n = 1; n <= 10; n++)
        devs.push_back(&fakeusb::add_device(2, n));
    CaptureStdout();
    EXPECT_EQ(scan_devices(), maxDeviceSlots);
    EXPECT_EQ(GetCapturedStdout(),
              "Too many Quillbeams: only the first 127 are used, 3 left unopened.\n"
              "Found 127 Quillbeam(s):\n");
    EXPECT_EQ(deviceCount, 127);
    std::vector<DeviceRecord*> list = device_list();
    ASSERT_EQ(list.size(), 127u);
    for (std::size_t k = 0; k < 127; k++) {
        EXPECT_EQ(deviceHandles[k], list[k]->handle);
        EXPECT_EQ(fakeusb::device_of(list[k]->handle), devs[k]);
    }
    // Devices 127 to 129 (the last three on bus 2) must never have been opened.
    for (std::size_t k = 127; k < devs.size(); k++)
        EXPECT_EQ(devs[k]->opens, 0) << "device " << k;
}

// The second device refuses its claim with -EBUSY. The scan ends the process with status 1, and
// the message carries the negative code from the claim.
TEST(ScanDevices, RefusedClaimEndsTheProgram)
{
    fakeusb::reset();
    fakeusb::add_device(1, 2);
    fakeusb::add_device(1, 3).claimResult = -EBUSY;
    EXPECT_EXIT(
        {
            devtest::stdout_to_stderr();
            scan_devices();
        },
        testing::ExitedWithCode(1), "^ Unable to claim Quillbeam \\(-16\\)\\.\n$");
}

// A failed open also exits with status 1, and the message names the bus and device number of the
// device that failed.
TEST(ScanDevices, DeviceThatCannotBeOpenedEndsTheProgramBeforeAnyClaim)
{
    fakeusb::reset();
    fakeusb::add_device(2, 5).openFails = true;
    EXPECT_EXIT(
        {
            devtest::stdout_to_stderr();
            scan_devices();
        },
        testing::ExitedWithCode(1), "^ Unable to open Quillbeam \\(bus 2, device 5\\)\\.\n$");
}

TEST(CloseDevice, NullsItsSlotAndKeepsTheOtherSlotsAndCounts)
{
    fakeusb::reset();
    FakeDevice& a = fakeusb::add_device(1, 2);
    FakeDevice& b = fakeusb::add_device(1, 3);
    FakeDevice& c = fakeusb::add_device(1, 4);
    scan_quietly();
    // Distinct per-slot counts make it visible if closing slot 1 touches any of them; slot 1 keeps
    // its 4.
    emitterCounts[0] = 8;
    emitterCounts[1] = 4;
    emitterCounts[2] = 2;
    std::vector<DeviceRecord*> list = device_list();
    usb_dev_handle* first = deviceHandles[0];
    usb_dev_handle* third = deviceHandles[2];

    // The middle record is closed so the test can see that the records before and after it keep
    // their slots and their link order.
    close_device(list[1]);

    EXPECT_EQ(b.releases, 1);
    EXPECT_EQ(b.closes, 1);
    EXPECT_EQ(b.openHandles, 0);
    EXPECT_EQ(deviceHandles[0], first);
    EXPECT_EQ(deviceHandles[1], nullptr);
    EXPECT_EQ(deviceHandles[2], third);
    // Closing a device does not lower deviceCount, so slot numbers handed out earlier stay valid.
    EXPECT_EQ(deviceCount, 3);
    EXPECT_EQ(emitterCounts[1], 4);
    ASSERT_EQ(device_list(), (std::vector<DeviceRecord*>{list[0], list[2]}));
    EXPECT_EQ(a.closes + c.closes, 0);
}

// Marking head, middle and tail exercises each way a record can be unlinked from DeviceList in a
// single pass.
TEST(RemoveMarkedDevices, ClosesEveryMarkedRecordWhereverItIs)
{
    fakeusb::reset();
    std::vector<FakeDevice*> devs;
    for (int n = 1; n <= 5; n++)
        devs.push_back(&fakeusb::add_device(1, n));
    scan_quietly();
    std::vector<DeviceRecord*> list = device_list();
    for (std::size_t k : {0u, 2u, 4u})  // head, middle and tail
        list[k]->removePending = 1;

    remove_marked_devices();

    EXPECT_EQ(device_list(), (std::vector<DeviceRecord*>{list[1], list[3]}));
    // Only the even-indexed devices (the marked ones) are closed, each exactly once.
    for (std::size_t k = 0; k < devs.size(); k++)
        EXPECT_EQ(devs[k]->closes, k % 2 == 0 ? 1 : 0) << "device " << k;
}

// Hot-plug scenarios: devices at start, a change, one check.
struct HotplugCase {
    // One hot-plug scenario. change receives the start devices so it can unplug some of them, and
    // returns the devices it attached. slotsNulled lists the start slots that the rescan must
    // close. added is informational; the check uses the vector change returns. output is the exact
    // text check_hotplug must print.
    const char* label;
    std::vector<Placed> atStart;
    std::function<std::vector<FakeDevice*>(std::vector<FakeDevice*>&)> change;  // returns devices added
    std::vector<int> keptAtStart;  // indexes of the start devices still listed, in order
    std::vector<int> slotsNulled;
    int added;
    const char* output;
};

TEST(CheckHotplug, FollowsAttachedAndRemovedDevices)
{
    // The text expected whenever the list ends with two records after a change. The cases where
    // nothing changed, or where no device is left, expect empty output.
    const char* twoDevices =
        "Re-ordered Multiple Quillbeams:\n"
        " Quillbeam Index: 0 (Type: 0, Revision: 0), Emitters #1-0\n"
        " Quillbeam Index: 1 (Type: 0, Revision: 0), Emitters #1-0\n";
    const std::vector<HotplugCase> cases = {
        {"nothing changed", {{1, 2, 0}, {1, 3, 0}}, [](auto&) { return std::vector<FakeDevice*>{}; }, {0, 1}, {}, 0,
         ""},
        {"device attached",
         {{1, 2, 0}},
         [](auto&) { return std::vector<FakeDevice*>{&fakeusb::add_device(1, 9)}; },
         {0},
         {},
         1,
         twoDevices},
        {"device attached on a new bus",
         {{1, 2, 0}},
         [](auto&) { return std::vector<FakeDevice*>{&fakeusb::add_device(3, 1)}; },
         {0},
         {},
         1,
         twoDevices},
        {"middle device removed",
         {{1, 2, 0}, {1, 3, 0}, {1, 4, 0}},
         [](auto& d) {
             fakeusb::unplug(*d[1]);
             return std::vector<FakeDevice*>{};
         },
         {0, 2},
         {1},
         0,
         twoDevices},
        {"last device of all removed (no USB left)",
         {{1, 2, 0}},
         [](auto& d) {
             fakeusb::unplug(*d[0]);
             return std::vector<FakeDevice*>{};
         },
         {},
         {0},
         0,
         ""},
        {"removed and back with a new number",
         {{1, 2, 0}, {1, 3, 0}},
         [](auto& d) {
             fakeusb::unplug(*d[0]);
             return std::vector<FakeDevice*>{&fakeusb::add_device(1, 7)};
         },
         {1},
         {0},
         1,
         twoDevices},
    };
    for (const HotplugCase& c : cases) {
        SCOPED_TRACE(c.label);
        expect_in_child(
            [&] {
                fakeusb::reset();
                std::vector<FakeDevice*> start;
                for (const Placed& p : c.atStart)
                    start.push_back(&fakeusb::add_device(p.bus, p.devnum));
                scan_devices();
                std::vector<DeviceRecord*> before = device_list();
                // A copy of the slot table from before the change, so the test can tell nulled
                // slots from untouched ones.
                std::array<usb_dev_handle*, maxDeviceSlots> slotsBefore = deviceHandles;
                std::vector<FakeDevice*> added = c.change(start);
                // The scan's own messages went to the child's real stdout and are not matched;
                // only check_hotplug's output reaches the regex.
                devtest::stdout_to_stderr();
                check_hotplug();

                std::vector<DeviceRecord*> after = device_list();
                // deviceCount stays at the number scanned at start: rescans neither add slots nor
                // give any back.
                bool ok = after.size() == c.keptAtStart.size() + added.size() &&
                          deviceCount == static_cast<int>(c.atStart.size());
                for (std::size_t k = 0; ok && k < c.keptAtStart.size(); k++)  // same records, same order
                    ok = after[k] == before[static_cast<std::size_t>(c.keptAtStart[k])];
                for (std::size_t k = 0; ok && k < added.size(); k++) {  // appended, open, unmarked, no slot
                    const DeviceRecord* r = after[c.keptAtStart.size() + k];
                    ok = fakeusb::device_of(r->handle) == added[k] && added[k]->claims == 1 &&
                         r->removePending == 0 && r->busNumber == added[k]->busNumber &&
                         r->deviceNumber == added[k]->devnum;
                    for (usb_dev_handle* h : deviceHandles)
                        ok = ok && h != r->handle;
                }
                for (std::size_t s = 0; ok && s < start.size(); s++) {
                    bool nulled = false;
                    for (int n : c.slotsNulled)
                        nulled = nulled || static_cast<std::size_t>(n) == s;
                    // Every start device was opened once. Each one whose slot was nulled was
                    // released and closed once; the others were not touched.
                    ok = deviceHandles[s] == (nulled ? nullptr : slotsBefore[s]) && start[s]->opens == 1 &&
                         start[s]->releases == (nulled ? 1 : 0) && start[s]->closes == (nulled ? 1 : 0);
                }
                return ok;
            },
            "^" + devtest::literal(c.output) + "$");
    }
}

// check_hotplug's decision from the two find results, with one device
// attached since the scan: only a positive change count rescans.
TEST(CheckHotplug, NegativeFindResultsCountAsNoChange)
{
    // force* make fakeusb report the given bus or device change count instead of the one it would
    // compute. rescans says whether the device attached after the scan ends up listed.
    struct Case {
        const char* label;
        bool forceBusses;
        int busses;
        bool forceDevices;
        int devices;
        bool rescans;
    };
    // Example: busses forced to -2 with devices left natural still rescans, because the one
    // attached device makes the device count positive.
    const std::vector<Case> cases = {
        {"natural counts", false, 0, false, 0, true},
        {"both negative", true, -2, true, -1, false},
        {"busses negative, one device change", true, -2, false, 0, true},
        {"both zero", true, 0, true, 0, false},
        {"one bus change, devices negative", true, 1, true, -2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expect_in_child(
            [&] {
                fakeusb::reset();
                fakeusb::add_device(1, 2);
                scan_devices();
                fakeusb::add_device(1, 3);
                if (c.forceBusses)
                    fakeusb::force_find_busses(c.busses);
                if (c.forceDevices)
                    fakeusb::force_find_devices(c.devices);
                // Its output is not checked here: the empty regex matches anything.
                check_hotplug();
                return device_list().size() == (c.rescans ? 2u : 1u);
            },
            "");
    }
}

// Busses 12 and 123 have three-digit dirnames, so the rescan must parse them to match the open
// devices. Across an attach, a removal and an idle rescan, the same records must remain, each
// opened once and never closed.
TEST(RescanDevices, NeverDropsAndReaddsADeviceThatIsStillAttached)
{
    fakeusb::reset();
    FakeDevice& a = fakeusb::add_device(1, 2);
    FakeDevice& b = fakeusb::add_device(12, 2);   // dirname "012"
    FakeDevice& c = fakeusb::add_device(123, 2);  // dirname "123"
    CaptureStdout();
    scan_devices();
    std::vector<DeviceRecord*> before = device_list();

    FakeDevice& d = fakeusb::add_device(12, 5);
    check_hotplug();
    fakeusb::unplug(d);
    check_hotplug();
    // With nothing attached or removed since the last check, the rescan returns 0.
    EXPECT_EQ(rescan_devices(), 0);  // and once more with nothing changed
    GetCapturedStdout();

    EXPECT_EQ(device_list(), before);
    for (FakeDevice* x : {&a, &b, &c}) {
        EXPECT_EQ(x->opens, 1);
        EXPECT_EQ(x->closes, 0);
    }
    EXPECT_EQ(d.opens, 1);
    EXPECT_EQ(d.closes, 1);
}

// After every dirname is replaced with one that has no leading digits, bus_number_from_dirname
// gives -1 for every bus. The rescan must still keep the open device's record, not open the device
// again, and print the Found line.
TEST(RescanDevices, BusWithoutDigitDirnameFallsBackToItsLocation)
{
    fakeusb::reset();
    FakeDevice& a = fakeusb::add_device(4, 2);
    CaptureStdout();
    scan_devices();
    std::vector<DeviceRecord*> before = device_list();
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next)
        std::snprintf(bus->dirname, sizeof bus->dirname, "usb-bus");

    EXPECT_EQ(rescan_devices(), 0);

    EXPECT_EQ(GetCapturedStdout(), "Found 1 Quillbeam(s):\n");
    EXPECT_EQ(device_list(), before);
    EXPECT_EQ(a.opens, 1);
}

// A refused claim during a rescan ends the process with status 1, just as it does in the first
// scan.
TEST(RescanDevices, RefusedClaimOfANewDeviceEndsTheProgram)
{
    fakeusb::reset();
    fakeusb::add_device(1, 2);
    scan_quietly();
    fakeusb::add_device(1, 3).claimResult = -EACCES;
    EXPECT_EXIT(
        {
            devtest::stdout_to_stderr();
            check_hotplug();
        },
        testing::ExitedWithCode(1), "^ Unable to claim Quillbeam \\(-13\\)\\.\n$");
}

// Only exactly three leading decimal digits give a number. "123abc" gives 123, while "12", an
// empty string, a leading space or letter, a hex prefix, a full path and null all give -1.
TEST(BusNumberFromDirname, TakesThreeLeadingDigitsOnly)
{
    struct Case {
        const char* dirname;
        int number;
    };
    const std::vector<Case> cases = {
        {"001", 1},  {"012", 12}, {"255", 255}, {"123abc", 123}, {"12", -1},
        {"", -1},    {"a01", -1}, {"0x1", -1},  {" 01", -1},     {"/dev/bus/usb/001", -1},
        {nullptr, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bus_number_from_dirname(c.dirname), c.number) << (c.dirname ? c.dirname : "(null)");
}

TEST(HardwareScanFor, OpensOnlyTheQuillbeamAtThatAddress)
{
    struct Case {
        int bus, devnum;
        int found;  // index of the expected device, -1 = null
    };
    // (1,4) has no device, (3,3) has no bus, and (2,9) is a device of another vendor, so all three
    // give null.
    const std::vector<Case> cases = {{1, 3, 0}, {2, 3, 1}, {1, 4, -1}, {3, 3, -1}, {2, 9, -1}};
    for (const Case& c : cases) {
        std::string address = std::to_string(c.bus) + ", " + std::to_string(c.devnum);
        SCOPED_TRACE(address);
        // A first look at the busses in each case: libusb reports changes since the last one.
        expect_in_child(
            [&] {
                fakeusb::reset();
                std::vector<FakeDevice*> devs = {&fakeusb::add_device(1, 3), &fakeusb::add_device(2, 3),
                                                 &fakeusb::add_device(2, 9, 0x1234, 0x0003)};
                devtest::stdout_to_stderr();
                usb_dev_handle* h = hardware_scan_for(c.bus, c.devnum);
                bool ok = c.found < 0 ? h == nullptr
                                      : fakeusb::device_of(h) == devs[static_cast<std::size_t>(c.found)] &&
                                            devs[static_cast<std::size_t>(c.found)]->claims == 0;
                return ok && DeviceList == nullptr;
            },
            "^hardware_scan_for\\(" + address + "\\)\n$");
    }
}

// With no device attached the call prints the scan's no-device message and returns null.
TEST(HardwareScanFor, NoDevicesGivesNull)
{
    fakeusb::reset();
    CaptureStdout();
    EXPECT_EQ(hardware_scan_for(1, 1), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "No devices found!\n");
}

}  // namespace
