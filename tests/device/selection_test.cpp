// selection_test.cpp -- picking devices by their pdata names, the exact-name
// lookup, the device listing, and the selection entry freed with its device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device.h"
#include "device/pdata.h"
#include "device/selection.h"
#include "device_test_util.h"
#include "fakeusb.h"

using devtest::device_list;
using devtest::expect_in_child;
using devtest::literal;
using devtest::named_device;
using devtest::noPdataReply;
using devtest::pdataRequest;
using devtest::scan_quietly;
using devtest::status_report;
using fakeusb::FakeDevice;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Pdata requests a device has received.
int requests(const FakeDevice& d)
{
    // Counts only writes on endpoint 0x01 that carry exactly the pdata request, so other writes to
    // the device are ignored.
    int n = 0;
    for (const fakeusb::Transfer& t : d.writes)
        n += t.ep == 0x01 && t.bytes == pdataRequest ? 1 : 0;
    return n;
}

// Devices named in order on bus 1 (devnum 2, 3, ...), scanned.
std::vector<FakeDevice*> scan_named(const std::vector<std::string>& names)
{
    std::vector<FakeDevice*> devs;
    // Device numbers start at 2 and go up by one, so every device on bus 1 is distinct.
    int devnum = 2;
    for (const std::string& n : names)
        devs.push_back(&named_device(1, devnum++, n));
    scan_quietly();
    return devs;
}

// Collects the entries' requested names in link order. Comparing them with the names as added
// shows that no entry is lost or reordered.
std::vector<const char*> requested_names()
{
    std::vector<const char*> v;
    for (SelectionEntry* e = SelectionList; e != nullptr; e = e->next)
        v.push_back(e->requestedName);
    return v;
}

// apply_name_selection gives each requested name to the first device not yet claimed whose name
// begins with it, and warns for each name that finds none. Every device is asked for its pdata
// once, and every unclaimed device is marked removePending. Example: "TV" keeps a device named
// TV2, while "TV2" does not match TV. An empty name takes the first device still free.
TEST(ApplyNameSelection, KeepsTheDevicesThatClaimARequestedName)
{
    struct Case {
        const char* label;
        std::vector<std::string> devices;
        std::vector<const char*> requested;
        std::vector<int> claimedBy;  // per requested name: index of the claiming device, -1 = none
        const char* output;
    };
    const std::vector<Case> cases = {
        {"prefix keeps TV2 for -sTV", {"TV2"}, {"TV"}, {0}, ""},
        {"TV is no match for -sTV2", {"TV"}, {"TV2"}, {-1}, "Warning, did not find a Quillbeam named 'TV2'\n"},
        {"two TVs, one -sTV: the first stays", {"TV", "TV"}, {"TV"}, {0}, ""},
        {"two TVs, -sTV twice: both stay", {"TV", "TV"}, {"TV", "TV"}, {0, 1}, ""},
        {"empty -s takes the first device", {"Radio", "TV"}, {""}, {0}, ""},
        {"empty -s takes the first device no earlier entry claimed", {"A", "B"}, {"B", ""}, {1, 0}, ""},
        {"no device at all", {}, {"TV"}, {-1}, "Warning, did not find a Quillbeam named 'TV'\n"},
        {"the last device is tested", {"A", "B", "C"}, {"C"}, {2}, ""},
        {"every name is tried, the last one included",
         {"A", "B", "C"},
         {"X", "Y", "C"},
         {-1, -1, 2},
         "Warning, did not find a Quillbeam named 'X'\nWarning, did not find a Quillbeam named 'Y'\n"},
        {"order of names does not matter", {"Radio", "TV"}, {"TV", "Radio"}, {1, 0}, ""},
        {"case matters", {"tv"}, {"TV"}, {-1}, "Warning, did not find a Quillbeam named 'TV'\n"},
        {"a name longer than the device's", {"TV"}, {"TVX", "T"}, {-1, 0},
         "Warning, did not find a Quillbeam named 'TVX'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case runs in expect_in_child. The lambda's result reports whether the state
        // matched, and the pattern must match everything printed after stdout_to_stderr.
        expect_in_child(
            [&] {
                fakeusb::reset();
                std::vector<FakeDevice*> devs = scan_named(c.devices);
                // The records are taken before remove_marked_devices changes DeviceList, so
                // indices in claimedBy stay valid.
                std::vector<DeviceRecord*> records = device_list();
                for (const char* name : c.requested)
                    add_requested_name(name);
                devtest::stdout_to_stderr();
                apply_name_selection();

                bool ok = true;
                std::vector<bool> kept(records.size(), false);
                std::size_t k = 0;
                // k walks the entries alongside claimedBy. An unclaimed name must still have an
                // entry, with a null device.
                for (SelectionEntry* e = SelectionList; e != nullptr; e = e->next, k++) {
                    int want = c.claimedBy[k];
                    ok = ok && e->device == (want < 0 ? nullptr : records[static_cast<std::size_t>(want)]);
                    if (want >= 0)
                        kept[static_cast<std::size_t>(want)] = true;
                }
                ok = ok && k == c.requested.size();
                for (std::size_t i = 0; i < records.size(); i++)  // every device asked once, marked unless kept
                    ok = ok && requests(*devs[i]) == 1 && records[i]->removePending == (kept[i] ? 0 : 1);

                // Only marked devices go. The kept ones stay in their original order, and the
                // selection entries are not changed by the removal.
                remove_marked_devices();
                std::vector<DeviceRecord*> expected;
                for (std::size_t i = 0; i < records.size(); i++)
                    if (kept[i])
                        expected.push_back(records[i]);
                return ok && device_list() == expected && requested_names() == c.requested;
            },
            "^" + literal(c.output) + "$");
    }
}

// A device that nobody requested is still asked for its pdata during selection. When it does not
// answer, the program ends with status 1.
TEST(ApplyNameSelection, DeviceWithoutPdataEndsTheProgram)
{
    fakeusb::reset();
    named_device(1, 2, "TV");
    fakeusb::add_device(1, 3);  // never answers
    scan_quietly();
    add_requested_name("TV");
    EXPECT_EXIT(
        {
            devtest::stdout_to_stderr();
            apply_name_selection();
        },
        testing::ExitedWithCode(1), "^" + literal(noPdataReply) + "$");
}

// find_device_by_name needs the whole name to match within the ten bytes, unlike the prefix rule
// of selection. It clears *failed when it finds an answer. The one-argument form gives the same
// result.
TEST(FindDeviceByName, MatchesWholeNamesOnly)
{
    fakeusb::reset();
    scan_named({"TV2", "TV", "Radio", "ABCDEFGHIJ"});
    std::vector<DeviceRecord*> records = device_list();
    struct Case {
        const char* name;
        int found;  // index in DeviceList, -1 = null
    };
    const std::vector<Case> cases = {
        {"TV", 1}, {"TV2", 0}, {"Radio", 2}, {"Rad", -1}, {"Radio1", -1}, {"T", -1},
        {"", -1},  {"tv", -1}, {"ABCDEFGHIJ", 3},  // a name with no NUL in its 10 bytes
        {"ABCDEFGHIJGRP", -1},                      // ...is not read into the group that follows
        {"ABCDEFGHI", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool failed = true;
        DeviceRecord* r = find_device_by_name(c.name, &failed);
        EXPECT_EQ(r, c.found < 0 ? nullptr : records[static_cast<std::size_t>(c.found)]);
        // failed starts true, so this shows that the call sets it to false.
        EXPECT_FALSE(failed);
        EXPECT_EQ(find_device_by_name(c.name), r);
    }
}

// The search asks devices in list order and stops at the first match. Later devices, including the
// second B, receive no request.
TEST(FindDeviceByName, StopsAtTheFirstMatch)
{
    fakeusb::reset();
    std::vector<FakeDevice*> devs = scan_named({"A", "B", "B", "C"});
    EXPECT_EQ(find_device_by_name("B"), device_list()[1]);
    EXPECT_EQ(requests(*devs[0]), 1);
    EXPECT_EQ(requests(*devs[1]), 1);
    EXPECT_EQ(requests(*devs[2]), 0);
    EXPECT_EQ(requests(*devs[3]), 0);
}

// With a failed pointer, a silent device makes the search print the message, set failed and return
// null instead of exiting. Devices before it can still match. Devices after it are never asked.
// Without the pointer, the process exits with status 1.
TEST(FindDeviceByName, SilentDeviceIsAResultWhenTheCallerAsks)
{
    fakeusb::reset();
    FakeDevice& tv = named_device(1, 2, "TV");
    fakeusb::add_device(1, 3);  // never answers
    FakeDevice& radio = named_device(1, 4, "Radio");
    scan_quietly();

    bool failed = false;
    CaptureStdout();
    EXPECT_EQ(find_device_by_name("TV", &failed), DeviceList);  // found before the silent one
    EXPECT_FALSE(failed);
    EXPECT_EQ(find_device_by_name("Radio", &failed), nullptr);
    EXPECT_TRUE(failed);
    EXPECT_EQ(GetCapturedStdout(), noPdataReply);
    EXPECT_EQ(requests(tv), 1);
    EXPECT_EQ(requests(radio), 0);  // the walk stopped at the silent device

    EXPECT_EXIT(
        {
            devtest::stdout_to_stderr();
            find_device_by_name("Radio");
        },
        testing::ExitedWithCode(1), "^" + literal(noPdataReply) + "$");
}

// With no device or one device nothing is printed. Otherwise each device gets an index from 0 and
// a 1-based emitter range that follows on from the previous one. Example: 8, 8 and 4 emitters give
// 1-8, 9-16 and 17-20. A device with no report has 0 emitters and prints the empty range 5-4, and
// the next device starts again at 5.
TEST(AnnounceDevices, ListsEmitterRangesInListOrder)
{
    struct Case {
        const char* label;
        std::vector<std::vector<std::uint8_t>> reports;  // one per device, read at open; empty = none
        const char* output;
    };
    const std::vector<Case> cases = {
        {"no device", {}, ""},
        {"one device", {status_report(0x07)}, ""},
        {"8, 8 and 4 emitters",
         {status_report(0x07, 0x20), status_report(0x87, 0x5F), status_report(0x03, 0xE0)},
         "Re-ordered Multiple Quillbeams:\n"
         " Quillbeam Index: 0 (Type: 0, Revision: 1), Emitters #1-8\n"
         " Quillbeam Index: 1 (Type: 0, Revision: 2), Emitters #9-16\n"
         " Quillbeam Index: 2 (Type: 0, Revision: 7), Emitters #17-20\n"},
        {"32 and 1 emitters", {status_report(0x1F), status_report(0x00)},
         "Re-ordered Multiple Quillbeams:\n"
         " Quillbeam Index: 0 (Type: 0, Revision: 0), Emitters #1-32\n"
         " Quillbeam Index: 1 (Type: 0, Revision: 0), Emitters #33-33\n"},
        {"a device without a report", {status_report(0x03), {}, status_report(0x01)},
         "Re-ordered Multiple Quillbeams:\n"
         " Quillbeam Index: 0 (Type: 0, Revision: 0), Emitters #1-4\n"
         " Quillbeam Index: 1 (Type: 0, Revision: 0), Emitters #5-4\n"
         " Quillbeam Index: 2 (Type: 0, Revision: 0), Emitters #5-6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expect_in_child(
            [&] {
                fakeusb::reset();
                int devnum = 2;
                for (const std::vector<std::uint8_t>& r : c.reports) {
                    FakeDevice& d = fakeusb::add_device(1, devnum++);
                    if (!r.empty())
                        fakeusb::queue_read(d, 0x81, r);
                }
                // The reports queued above are used by the status read made when scan_devices
                // opens each device.
                scan_devices();
                devtest::stdout_to_stderr();
                announce_devices();
                return true;
            },
            "^" + literal(c.output) + "$");
    }
}

// A device unplugged while the daemon runs takes its selection entry with
// it; unclaimed entries and the other devices' entries stay linked.
TEST(ReleaseSelectionEntry, HotplugRemovalFreesTheDevicesEntry)
{
    struct Case {
        int removed;  // index of the unplugged device among A, B, C
        std::vector<std::string> remainingNames;
        const char* output;
    };
    const std::vector<Case> cases = {
        {0, {"X", "B", "C"},
         "Re-ordered Multiple Quillbeams:\n"
         " Quillbeam Index: 0 (Type: 0, Revision: 0), Emitters #1-8\n"
         " Quillbeam Index: 1 (Type: 0, Revision: 0), Emitters #9-12\n"},
        {1, {"A", "X", "C"},
         "Re-ordered Multiple Quillbeams:\n"
         " Quillbeam Index: 0 (Type: 0, Revision: 0), Emitters #1-8\n"
         " Quillbeam Index: 1 (Type: 0, Revision: 0), Emitters #9-12\n"},
        {2, {"A", "X", "B"},
         "Re-ordered Multiple Quillbeams:\n"
         " Quillbeam Index: 0 (Type: 0, Revision: 0), Emitters #1-8\n"
         " Quillbeam Index: 1 (Type: 0, Revision: 0), Emitters #9-16\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        expect_in_child(
            [&] {
                fakeusb::reset();
                std::vector<FakeDevice*> devs = {&named_device(1, 2, "A"), &named_device(1, 3, "B"),
                                                 &named_device(1, 4, "C")};
                const std::uint8_t emitterBytes[] = {0x07, 0x07, 0x03};
                for (std::size_t i = 0; i < devs.size(); i++)
                    fakeusb::queue_read(*devs[i], 0x81, status_report(emitterBytes[i]));
                scan_devices();
                for (const char* name : {"A", "X", "B", "C"})
                    add_requested_name(name);
                // A, B and C each claim their own entry, and X has none.
                apply_name_selection();
                std::vector<DeviceRecord*> records = device_list();

                fakeusb::unplug(*devs[static_cast<std::size_t>(c.removed)]);
                devtest::stdout_to_stderr();
                check_hotplug();

                std::vector<std::string> names;
                bool ok = true;
                for (SelectionEntry* e = SelectionList; e != nullptr; e = e->next) {
                    names.emplace_back(e->requestedName);
                    ok = ok && e->device != records[static_cast<std::size_t>(c.removed)];
                    // Only X's entry may lack a device. The unplugged device's entry is unlinked,
                    // not left with a null device.
                    ok = ok && (e->device == nullptr) == (names.back() == "X");
                }
                return ok && names == c.remainingNames;
            },
            "^" + literal(c.output) + "$");
    }
}

}  // namespace

namespace {
int opens_of(const FakeDevice& d) { return d.opens; }
}  // namespace

// A device left out by selection and still attached is not opened again when some other change on
// the bus causes a rescan.
TEST(ApplyNameSelection, ALeftOutDeviceIsNotTakenAgainByARescan)
{
    std::vector<FakeDevice*> devs = scan_named({"TV", "Amp"});
    add_requested_name("TV");
    CaptureStdout();
    apply_name_selection();
    remove_marked_devices();
    GetCapturedStdout();
    ASSERT_EQ(device_list().size(), 1u);

    // Any change on the bus makes the daemon rescan: the left-out device,
    // still attached, stays closed.
    FakeDevice& other = fakeusb::add_device(1, 9, 0x046D, 0xC52B);
    CaptureStdout();
    check_hotplug();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(opens_of(*devs[1]), 1);
    EXPECT_EQ(device_list().size(), 1u);

    // Unplugged and plugged in again (a new device number): a new device,
    // which the rescan takes like any device attached later.
    fakeusb::detach(other);
    fakeusb::detach(*devs[1]);
    CaptureStdout();
    check_hotplug();
    GetCapturedStdout();
    // leftOutCount falls to zero once the left-out device is detached.
    EXPECT_EQ(leftOutCount, 0);
    // The same name on a new device number counts as a new device. It is opened once and listed.
    FakeDevice& back = named_device(1, 12, "Amp");
    CaptureStdout();
    check_hotplug();
    GetCapturedStdout();
    EXPECT_EQ(back.opens, 1);
    EXPECT_EQ(device_list().size(), 2u);
}
