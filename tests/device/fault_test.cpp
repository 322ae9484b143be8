// fault_test.cpp -- devices that fail under the daemon's feet: unplugged in
// the middle of a transmit, a pdata read or a receive poll, transfers that
// fail part-way through a chunked packet, and a hundred attach/detach cycles
// that must leave no record, handle, pdata block or selection entry behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/selection.h"
#include "device/status.h"
#include "device_test_util.h"
#include "fakeusb.h"
#include "receive/record_loop.h"
#include "settings/settings.h"
#include "transmit/emitter_map.h"
#include "transmit/pronto.h"
#include "transmit/send_command.h"

using devtest::device_list;
using devtest::named_device;
using fakeusb::FakeDevice;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// scan_devices opens devices once per process; ctest runs every case in a
// process of its own, a whole-binary run gets only its first scanning case.
#define NEED_FRESH_PROCESS()                                                        \
    if (deviceCount != 0 || DeviceList != nullptr)                                  \
    GTEST_SKIP() << "needs a process of its own (ctest runs each case alone)"

int open_handles()
{
    int n = 0;
    for (const FakeDevice* d : fakeusb::devices())
        n += d->openHandles;
    return n;
}

int selection_length()
{
    int n = 0;
    for (SelectionEntry* e = SelectionList; e != nullptr; e = e->next)
        n++;
    return n;
}

// A code of `count` durations whose first two say where it comes from.
std::string code_text(int count, int tag)
{
    std::string text = "0000 006D 0000 0000";
    char word[8];
    for (int i = 0; i < count; i++) {
        std::snprintf(word, sizeof word, " %04X", i == 0 ? 0x100 : i == 1 ? tag : 0x10 + i);
        text += word;
    }
    return text;
}

// Bulk writes to endpoint 2 so far.
std::vector<fakeusb::Transfer> chunks(const FakeDevice& d)
{
    std::vector<fakeusb::Transfer> out;
    for (const fakeusb::Transfer& t : d.writes)
        if (t.ep == 2)
            out.push_back(t);
    return out;
}

// The packets that whole runs of chunks make, by the packet's own length
// field (12 + 2 * durations); a trailing part that is no whole packet is left out.
std::vector<std::vector<std::uint8_t>> packets(const FakeDevice& d)
{
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> part;
    for (const fakeusb::Transfer& t : chunks(d)) {
        part.insert(part.end(), t.bytes.begin(), t.bytes.end());
        while (part.size() >= 12) {
            std::size_t need = 12 + 2 * (part[6] | (part[7] << 8));
            if (part.size() < need)
                break;
            out.emplace_back(part.begin(), part.begin() + static_cast<long>(need));
            part.erase(part.begin(), part.begin() + static_cast<long>(need));
        }
    }
    return out;
}

std::uint32_t word_of(const std::vector<std::uint8_t>& packet)
{
    return packet[0] | packet[1] << 8 | packet[2] << 16 | static_cast<std::uint32_t>(packet[3]) << 24;
}

// Two devices of 4 emitters in slots 0 and 1, as the daemon starts: A's
// emitters are 1-4, B's 5-8.
std::vector<FakeDevice*> two_slots()
{
    std::vector<FakeDevice*> devs = {&named_device(1, 2, "A"), &named_device(1, 3, "B")};
    for (FakeDevice* d : devs)
        for (int i = 0; i < 2; i++)  // one report for the open, one for the probe
            fakeusb::queue_read(*d, 0x81, devtest::status_report(0x03));
    standaloneMode = 0;
    scan_devices();
    probe_emitter_counts();
    return devs;
}

// A 150-duration code is a 312-byte packet: five chunks (64 * 4 + 56).
constexpr int longCode = 150;
constexpr std::size_t longChunks = 5;

// Receive records as the device sends them, and one receive packet around
// them: header byte, payload length, MCU top, payload, trailer.
using Bytes = std::vector<std::uint8_t>;
Bytes carrier(std::uint16_t ticks) { return {0x1F, std::uint8_t(ticks), std::uint8_t(ticks >> 8), 0, 0}; }
Bytes burst(std::uint16_t cycles) { return {0x20, std::uint8_t(cycles), std::uint8_t(cycles >> 8)}; }
Bytes space(std::uint16_t ticks) { return {0x21, 0, 0, std::uint8_t(ticks), std::uint8_t(ticks >> 8)}; }
Bytes receive_packet(const std::vector<Bytes>& records)
{
    std::size_t n = 0;
    for (const Bytes& r : records)
        n += r.size();
    Bytes packet = {0x00, std::uint8_t(n), 0, std::uint8_t(n), 0};
    for (const Bytes& r : records)
        for (std::uint8_t byte : r)
            packet.push_back(byte);
    packet.push_back(0x00);
    return packet;
}

// Counts ep-2 writes and unplugs the device when the second one arrives.
void unplug_at_second_chunk(FakeDevice& d, const fakeusb::Transfer& t)
{
    if (t.ep == 2 && chunks(d).size() == 2)
        fakeusb::unplug(d);
}

// Unplugs the device as soon as it is asked for its pdata block.
void unplug_at_pdata_request(FakeDevice& d, const fakeusb::Transfer& t)
{
    if (t.ep == 1 && t.bytes == devtest::pdataRequest)
        fakeusb::unplug(d);
}

}  // namespace

// A device that goes away after the second chunk of a packet: the remaining
// chunks fail, the other slot still gets its whole packet, the rescan closes
// the device, and later codes reach the other slot under the same emitter
// numbers without a single write to the closed handle. Back again, the
// device is opened but has no slot, so codes do not reach it.
TEST(Unplug, InTheMiddleOfATransmit)
{
    NEED_FRESH_PROCESS();
    std::vector<FakeDevice*> devs = two_slots();
    FakeDevice& a = *devs[0];
    FakeDevice& b = *devs[1];
    ASSERT_EQ(emitterCounts[0], 4);
    a.onWrite = unplug_at_second_chunk;
    emitter_map_clear(0);
    emitter_map_set(1);
    emitter_map_set(5);

    transmit_code(code_text(longCode, 1), nullptr);
    EXPECT_EQ(chunks(a).size(), longChunks) << "every chunk is attempted";
    ASSERT_EQ(packets(b).size(), 1u);
    EXPECT_EQ(word_of(packets(b)[0]), 0x1u);

    check_hotplug();
    EXPECT_EQ(a.openHandles, 0);
    EXPECT_EQ(a.releases, 1);
    EXPECT_EQ(deviceHandles[0], nullptr);
    ASSERT_EQ(device_list().size(), 1u);
    EXPECT_EQ(fakeusb::device_of(DeviceList->handle), &b);

    transmit_code(code_text(longCode, 2), nullptr);
    EXPECT_EQ(chunks(a).size(), longChunks) << "nothing through the closed handle";
    ASSERT_EQ(packets(b).size(), 2u);
    EXPECT_EQ(word_of(packets(b)[1]), 0x1u) << "emitter 5 is still B's first";

    FakeDevice& again = named_device(1, 2, "A");
    check_hotplug();
    transmit_code(code_text(longCode, 3), nullptr);
    EXPECT_EQ(again.openHandles, 1);
    EXPECT_EQ(device_list().size(), 2u);
    EXPECT_TRUE(chunks(again).empty()) << "a re-plugged device has no slot";
    EXPECT_EQ(packets(b).size(), 3u);
}

// A device unplugged while the daemon waits for its pdata reply (a send line
// naming another device walks the list in order): the line stops without a
// transfer and the daemon goes on; once the rescan has dropped the device the
// same line reaches the named device.
TEST(Unplug, InTheMiddleOfAPdataRead)
{
    NEED_FRESH_PROCESS();
    std::vector<FakeDevice*> devs = two_slots();
    FakeDevice& a = *devs[0];
    FakeDevice& b = *devs[1];
    a.onWrite = unplug_at_pdata_request;
    int readsBefore = a.readCount[0x81];
    const std::string line = "quillbeam_send -e1 -sB -r " + code_text(4, 7);

    std::string first = line;
    CaptureStdout();
    int result = send_command_line(first.data());
    std::string out = GetCapturedStdout();
    EXPECT_EQ(result, -1);
    EXPECT_NE(out.find(devtest::noPdataReply), std::string::npos);
    EXPECT_EQ(a.readCount[0x81] - readsBefore, 10) << "the reply reads give up after ten tries";
    EXPECT_EQ(DeviceList->pdata, nullptr);
    EXPECT_TRUE(chunks(a).empty());
    EXPECT_TRUE(chunks(b).empty());

    check_hotplug();
    std::string second = line;
    EXPECT_EQ(send_command_line(second.data()), 0);
    EXPECT_EQ(a.openHandles, 0);
    ASSERT_EQ(packets(b).size(), 1u);
    EXPECT_EQ(word_of(packets(b)[0]), 0x1u);
}

// The daemon's receive poll of a device that is unplugged after the first
// packet of a code: the read fails with ENODEV, the daemon's removal closes it, and the other device's codes are decoded. The
// receive ring is shared by all devices, so the cut code's durations lead
// the first code that follows; every code after that is exact.
TEST(Unplug, InTheMiddleOfAReceivePoll)
{
    NEED_FRESH_PROCESS();
    std::vector<FakeDevice*> devs = two_slots();
    FakeDevice& a = *devs[0];
    FakeDevice& b = *devs[1];
    displayMode = 1;  // codes are shown, and only shown
    quietMode = 1;

    // The first records of a code on A, then the device is gone; whole
    // codes on B: carrier 1262 ticks, burst 0x200 + n, space, burst 0x30, end.
    fakeusb::queue_read(a, 0x83, receive_packet({carrier(1262), burst(0x100), space(0x1000)}));
    for (std::uint16_t n = 1; n <= 3; n++)
        fakeusb::queue_read(b, 0x83, receive_packet({carrier(1262), burst(0x200 + n), space(0x2020), burst(0x30),
                                                     {0x24}}));

    std::vector<int> results;
    CaptureStdout();
    results.push_back(record_loop(DeviceList->handle));
    fakeusb::unplug(a);
    results.push_back(record_loop(DeviceList->handle));
    DeviceList->removePending = 1;  // what the daemon's poll does with a failed read
    remove_marked_devices();
    std::size_t left = device_list().size();
    for (int i = 0; i < 3 && left == 1; i++)
        results.push_back(record_loop(DeviceList->handle));
    std::string out = GetCapturedStdout();
    EXPECT_EQ(results, (std::vector<int>{19, -ENODEV, 23, 23, 23}));
    EXPECT_EQ(a.openHandles, 0);
    EXPECT_EQ(left, 1u);

    std::vector<std::string> codes;
    for (std::size_t at = out.find("Code at"); at != std::string::npos; at = out.find("Code at", at + 1))
        codes.push_back(out.substr(out.find(": ", at) + 2, out.find('\n', at) - out.find(": ", at) - 1));
    ASSERT_EQ(codes.size(), 3u) << out;
    // Spaces: 0x1000 ticks = 85 us = 3 cycles, 0x2020 ticks = 171 us = 6 cycles.
    EXPECT_EQ(codes[0], "0000 006B 0005 0000 0100 0003 0201 0006 0030 \n") << "leftover, then B's first code";
    EXPECT_EQ(codes[1], "0000 006B 0003 0000 0202 0006 0030 \n");
    EXPECT_EQ(codes[2], "0000 006B 0003 0000 0203 0006 0030 \n");
}

struct PartWayCase {
    const char* label;
    std::size_t failingChunk;  // 1-based
    int error;
    bool named;  // sent with -s to the one device instead of by emitter
};

// A transfer that fails part-way through a chunked packet: every later
// chunk is still attempted, the other slot's packet is whole, the device is
// kept, and the next packet reaches it whole. Only the named-device path
// says so, once per failed chunk.
TEST(PartWayFailure, LeavesTheDeviceAndTheOtherSlotsServed)
{
    const PartWayCase cases[] = {
        {"first chunk, EIO", 1, -EIO, false},
        {"middle chunk, EIO", 3, -EIO, false},
        {"last chunk, time-out", longChunks, -ETIMEDOUT, false},
        {"middle chunk, EPIPE", 2, -EPIPE, false},
        {"middle chunk of a named send", 3, -EIO, true},
    };
    for (const PartWayCase& c : cases) {
        SCOPED_TRACE(c.label);
        devtest::expect_in_child(
            [&] {
                std::vector<FakeDevice*> devs = two_slots();
                FakeDevice& a = *devs[0];
                FakeDevice& b = *devs[1];
                if (c.named)
                    a.writeResults.push_back(0);  // the pdata request goes first
                for (std::size_t i = 1; i <= longChunks; i++)
                    a.writeResults.push_back(i == c.failingChunk ? c.error : 0);
                std::string line = std::string("quillbeam_send -b11 ") + (c.named ? "-sA " : "") + "-r " +
                                   code_text(longCode, 5);
                std::string again = line;
                CaptureStdout();
                bool ok = send_command_line(line.data()) == 0;
                ok = ok && chunks(a).size() == longChunks;
                ok = ok && packets(b).size() == (c.named ? 0u : 1u);
                ok = ok && device_list().size() == 2 && deviceHandles[0] != nullptr && a.openHandles == 1;
                ok = ok && send_command_line(again.data()) == 0;  // no failure scripted any more
                std::string out = GetCapturedStdout();
                std::size_t disconnects = 0;
                for (std::size_t at = out.find("Quillbeam Disconnect\n"); at != std::string::npos;
                     at = out.find("Quillbeam Disconnect\n", at + 1))
                    disconnects++;
                ok = ok && disconnects == (c.named ? 1u : 0u);
                // fakeusb keeps a failed chunk's bytes, so both packets read whole
                // here; what matters is that the second one went out in full again.
                std::vector<std::vector<std::uint8_t>> got = packets(a);
                ok = ok && chunks(a).size() == 2 * longChunks && got.size() == 2 && got[0] == got[1];
                ok = ok && word_of(got[1]) == (c.named ? 0x11u : 0x1u);
                return ok;
            },
            "");
    }
}

// A hundred devices come and go, by unplug, by detach (the handle would
// still work) and by a failed receive read, while a device of the first
// scan goes too. Afterwards exactly the devices present are open, each
// once; every closed one was released; the selection keeps its entries
// except the gone device's; nothing is left in a slot. (Under ASan the leak
// check at exit also covers the records and pdata blocks freed here.)
TEST(AttachDetach, HundredCyclesLeaveNoRecordHandleOrSelectionEntry)
{
    NEED_FRESH_PROCESS();
    // (A device that no name selects is left out here: the first rescan
    // would open it again, since names are applied at start-up only.)
    std::vector<FakeDevice*> start = {&named_device(1, 2, "A"), &named_device(1, 3, "B")};
    standaloneMode = 0;
    quietMode = 1;
    scan_devices();
    for (const char* name : {"A", "B", "Z"})
        add_requested_name(name);
    apply_name_selection();
    ASSERT_EQ(device_list().size(), 2u);
    ASSERT_EQ(selection_length(), 3);

    int expectedList = 2;
    int expectedEntries = 3;
    for (int i = 0; i < 100; i++) {
        if (i == 50) {
            fakeusb::unplug(*start[1]);
            check_hotplug();
            expectedList = 1;
            expectedEntries = 2;
        }
        FakeDevice& d = named_device(2, 10 + i % 4, "H");  // addresses come back
        check_hotplug();
        bool failed = true;
        DeviceRecord* found = find_device_by_name("H", &failed);
        ASSERT_FALSE(failed);
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(fakeusb::device_of(found->handle), &d);
        ASSERT_EQ(static_cast<int>(device_list().size()), expectedList + 1);

        switch (i % 3) {
        case 0:
            fakeusb::unplug(d);
            check_hotplug();
            break;
        case 1:
            fakeusb::detach(d);
            check_hotplug();
            break;
        default:
            fakeusb::unplug(d);
            ASSERT_LT(record_loop(found->handle), 0);
            found->removePending = 1;
            remove_marked_devices();
            check_hotplug();  // sees the change; the record is gone already
            break;
        }
        ASSERT_EQ(static_cast<int>(device_list().size()), expectedList) << "cycle " << i;
        ASSERT_EQ(open_handles(), expectedList) << "cycle " << i;
        ASSERT_EQ(selection_length(), expectedEntries) << "cycle " << i;
        ASSERT_EQ(d.openHandles, 0);
        ASSERT_EQ(d.opens, 1);
        ASSERT_EQ(d.releases, 1);
    }

    EXPECT_EQ(deviceCount, 2);
    EXPECT_NE(deviceHandles[0], nullptr);
    EXPECT_EQ(deviceHandles[1], nullptr);
    EXPECT_EQ(deviceHandles[2], nullptr);
    for (const FakeDevice* d : fakeusb::devices())
        EXPECT_EQ(d->opens, d->closes + d->openHandles);
    for (SelectionEntry* e = SelectionList; e != nullptr; e = e->next)
        EXPECT_TRUE(e->device == nullptr || e->device == DeviceList) << e->requestedName;
    EXPECT_EQ(fakeusb::device_of(DeviceList->handle), start[0]);
}
