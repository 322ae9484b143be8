// status_test.cpp -- the emitter-count probe over the slots and the status
// read that fills a record's emitter count and revision.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/status.h"
#include "device_test_util.h"
#include "fakeusb.h"

using devtest::calls_starting;
using devtest::device_list;
using devtest::scan_quietly;
using devtest::status_report;
using fakeusb::FakeDevice;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One entry of a read script: bytes, or an error when `error` is set.
struct Step {
    Bytes bytes;
    int error = 0;
};

// Queues the script in order. An error step makes that read fail with the given code instead of
// returning bytes.
void queue_script(FakeDevice& d, const std::vector<Step>& script)
{
    for (const Step& s : script) {
        if (s.error != 0)
            fakeusb::queue_read_error(d, 0x81, s.error);
        else
            fakeusb::queue_read(d, 0x81, s.bytes);
    }
}

// The probe reads each slot up to ten times and takes the first transfer of exactly eight bytes.
// Read errors and transfers of other lengths are skipped. The count is the low five bits of the
// report's emitter byte plus one: 0x00 gives 1, 0x1F gives 32, and 0xE3 gives 3 + 1 = 4. No report
// leaves 0 and prints nothing.
TEST(ProbeEmitterCounts, ReadsUntilTheFirstEightByteReport)
{
    struct Case {
        const char* label;
        std::vector<Step> script;
        int reads;
        int count;
        const char* output;
    };
    const Bytes pdataLike(60, 0x41);
    const std::vector<Step> nineTimesLong(9, Step{Bytes(9, 0x07)});
    std::vector<Step> reportAsTenth = nineTimesLong;
    reportAsTenth.push_back({status_report(0x05)});
    std::vector<Step> reportAsEleventh = reportAsTenth;
    // The extra 7-byte transfer in front pushes the report to the eleventh read, one past the
    // limit.
    reportAsEleventh.insert(reportAsEleventh.begin(), Step{Bytes(7, 0x07)});
    const std::vector<Case> cases = {
        {"byte 5 = 0x00", {{status_report(0x00)}}, 1, 1, "Quillbeam 1 has 1 emitters.\n"},
        {"byte 5 = 0x1F", {{status_report(0x1F)}}, 1, 32, "Quillbeam 1 has 32 emitters.\n"},
        {"high bits ignored (0xE3)", {{status_report(0xE3)}}, 1, 4, "Quillbeam 1 has 4 emitters.\n"},
        {"report on the fourth transfer",
         {{pdataLike}, {Bytes(7, 0x1F)}, {{}, -EIO}, {status_report(0x07)}, {status_report(0x01)}},
         4,
         8,
         "Quillbeam 1 has 8 emitters.\n"},
        {"never any transfer", {}, 10, 0, ""},
        {"report as the tenth read", reportAsTenth, 10, 6, "Quillbeam 1 has 6 emitters.\n"},
        {"report only as the eleventh read", reportAsEleventh, 10, 0, ""},
        {"empty transfers", std::vector<Step>(12, Step{Bytes{}}), 10, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case in a fresh process: a process scans once.
        EXPECT_EXIT(
            {
                fakeusb::reset();
                FakeDevice& d = fakeusb::add_device(1, 2);
                scan_devices();
                int readsBefore = d.readCount[0x81];
                queue_script(d, c.script);
                devtest::stdout_to_stderr();
                probe_emitter_counts();
                std::exit(d.readCount[0x81] - readsBefore == c.reads && emitterCounts[0] == c.count ? 0 : 2);
            },
            testing::ExitedWithCode(0), "^" + devtest::literal(c.output) + "$");
    }
}

// Slots are numbered from 1 in list order. The silent device b uses all ten reads and keeps 0
// emitters, and probing still goes on to the third device, printed as Quillbeam 3.
TEST(ProbeEmitterCounts, NumbersSlotsFromOneAndGoesOnAfterASilentDevice)
{
    fakeusb::reset();
    FakeDevice& a = fakeusb::add_device(1, 2);
    FakeDevice& b = fakeusb::add_device(1, 3);
    FakeDevice& c = fakeusb::add_device(2, 1);
    scan_quietly();
    // The counts are taken after the scan, so the reads made at open are left out.
    int before[] = {a.readCount[0x81], b.readCount[0x81], c.readCount[0x81]};
    fakeusb::queue_read(a, 0x81, status_report(0x07));
    fakeusb::queue_read(c, 0x81, status_report(0x03));

    CaptureStdout();
    probe_emitter_counts();

    EXPECT_EQ(GetCapturedStdout(), "Quillbeam 1 has 8 emitters.\nQuillbeam 3 has 4 emitters.\n");
    EXPECT_EQ(emitterCounts[0], 8);
    EXPECT_EQ(emitterCounts[1], 0);
    EXPECT_EQ(emitterCounts[2], 4);
    EXPECT_EQ(emitterCounts[3], 0);
    EXPECT_EQ(a.readCount[0x81] - before[0], 1);
    EXPECT_EQ(b.readCount[0x81] - before[1], 10);
    EXPECT_EQ(c.readCount[0x81] - before[2], 1);
}

// A device with other vendor and product numbers is not taken by the scan. With deviceCount 0 the
// probe makes no read call at all.
TEST(ProbeEmitterCounts, WithoutDevicesReadsNothing)
{
    fakeusb::reset();
    fakeusb::add_device(1, 2, 0x1234, 0x0001);
    scan_quietly();
    ASSERT_EQ(deviceCount, 0);
    CaptureStdout();
    probe_emitter_counts();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(calls_starting("read"), 0);
}

// A closed record's slot is skipped but still numbered, so the second device is printed as
// Quillbeam 2. No call after the close names bus 1, device 2.
TEST(ProbeEmitterCounts, SkipsAClosedSlot)
{
    fakeusb::reset();
    FakeDevice& a = fakeusb::add_device(1, 2);
    FakeDevice& b = fakeusb::add_device(1, 3);
    scan_quietly();
    close_device(DeviceList);
    std::size_t callsBefore = fakeusb::calls.size();
    fakeusb::queue_read(b, 0x81, status_report(0x01));

    CaptureStdout();
    probe_emitter_counts();

    EXPECT_EQ(GetCapturedStdout(), "Quillbeam 2 has 2 emitters.\n");
    EXPECT_EQ(emitterCounts[0], 0);
    EXPECT_EQ(emitterCounts[1], 2);
    for (std::size_t i = callsBefore; i < fakeusb::calls.size(); i++)
        EXPECT_EQ(fakeusb::calls[i].find("1/2"), std::string::npos) << fakeusb::calls[i];
    EXPECT_EQ(a.closes, 1);
}

// read_status reads once. Only an 8-byte report updates emitterCount and revision and returns
// true. The revision is the top three bits of the second report byte: 0xA5 gives 5 and 0x1F gives
// 0. Any other reply leaves both fields unchanged.
TEST(ReadStatus, DecodesOnlyAnEightByteReport)
{
    struct Case {
        const char* label;
        Step reply;
        bool read;
        int emitters;
        int revision;
    };
    const std::vector<Case> cases = {
        {"report", {status_report(0x07, 0xA5)}, true, 8, 5},
        {"revision 7, 32 emitters", {status_report(0xFF, 0xFF)}, true, 32, 7},
        {"revision 0 from low bits only", {status_report(0x60, 0x1F)}, true, 1, 0},
        {"seven bytes", {Bytes(7, 0xFF)}, false, 3, 2},
        {"nine bytes", {Bytes(9, 0xFF)}, false, 3, 2},
        {"pdata reply", {Bytes(60, 0xFF)}, false, 3, 2},
        {"read error", {{}, -EIO}, false, 3, 2},
    };
    fakeusb::reset();
    FakeDevice& d = fakeusb::add_device(1, 2);
    scan_quietly();
    DeviceRecord* r = DeviceList;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The fields are preset to nonzero values in each case, so a failed read is seen to leave
        // them untouched.
        r->emitterCount = 3;
        r->revision = 2;
        queue_script(d, {c.reply});
        int readsBefore = d.readCount[0x81];
        EXPECT_EQ(read_status(r), c.read);
        EXPECT_EQ(d.readCount[0x81] - readsBefore, 1);
        EXPECT_EQ(r->emitterCount, c.emitters);
        EXPECT_EQ(r->revision, c.revision);
        EXPECT_EQ(r->type, 0);
    }
}

// Opening makes one status read per device. For a, 0x0F and 0x60 give 16 emitters and revision 3,
// and its second queued report stays in the queue. Device b gets no report, so its fields stay
// zero.
TEST(ReadStatus, OpenFillsEveryRecordFromOneReport)
{
    fakeusb::reset();
    FakeDevice& a = fakeusb::add_device(1, 2);
    FakeDevice& b = fakeusb::add_device(1, 3);
    fakeusb::queue_read(a, 0x81, status_report(0x0F, 0x60));
    fakeusb::queue_read(a, 0x81, status_report(0x00, 0xE0));  // left for the probe
    scan_quietly();
    std::vector<DeviceRecord*> list = device_list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(a.readCount[0x81], 1);
    EXPECT_EQ(list[0]->emitterCount, 16);
    EXPECT_EQ(list[0]->revision, 3);
    EXPECT_EQ(b.readCount[0x81], 1);
    EXPECT_EQ(list[1]->emitterCount, 0);  // no report: the listing shows zeros
    EXPECT_EQ(list[1]->revision, 0);
    EXPECT_EQ(list[1]->type, 0);

    // A device attached later gets its counts the same way.
    FakeDevice& c = fakeusb::add_device(1, 4);
    fakeusb::queue_read(c, 0x81, status_report(0x03, 0x20));
    CaptureStdout();
    check_hotplug();
    GetCapturedStdout();
    list = device_list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2]->emitterCount, 4);
    EXPECT_EQ(list[2]->revision, 1);
}

}  // namespace
