// pdata_test.cpp -- the pdata request and reply, the per-record cache, the
// setters' write-back packet, print_pdata and the bounded name comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/pdata.h"
#include "device_test_util.h"
#include "fakeusb.h"

using devtest::noPdataReply;
using devtest::pdata_reply;
using devtest::pdataRequest;
using devtest::scan_quietly;
using devtest::status_report;
using fakeusb::FakeDevice;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One device, scanned with nothing waiting on its endpoints.
struct PdataOneDevice : testing::Test {
    FakeDevice* dev = nullptr;
    DeviceRecord* record = nullptr;
    // Resets the fake bus before adding the device, so devices and queued reads from an earlier
    // test cannot answer here. The ASSERT stops the setup when the scan produced no record.
    void SetUp() override
    {
        fakeusb::reset();
        dev = &fakeusb::add_device(1, 2);
        scan_quietly();
        record = DeviceList;
        ASSERT_NE(record, nullptr);
    }
    // Counts every read on endpoint 0x81, including the status read made when the scan opened the
    // device. Tests therefore compare differences, not totals.
    int reads() const { return dev->readCount[0x81]; }
};

// The request writes pdataRequest once on endpoint 0x01 with a 500 ms timeout. It then reads 0x81
// up to ten times and takes the first transfer longer than eight bytes. After ten reads without
// one, it prints noPdataReply and returns null.
TEST_F(PdataOneDevice, ReplyIsTheFirstTransferLongerThanEightBytes)
{
    struct Case {
        const char* label;
        std::vector<Bytes> transfers;
        int reads;      // expected reads for the request
        bool answered;
    };
    // Name TV, group Den, order 4 and mode 1, as the checks in the else branch below read them
    // back.
    const Bytes reply = pdata_reply("TV", "Den", 4, 1);
    Bytes nine = pdata_reply("TV2", "", 9, 0, 3, 9);  // reaches three name bytes only
    // "8 bytes never count" queues twelve transfers but expects ten reads, so the read limit is
    // ten. "as the tenth read" shows that the tenth read still counts.
    const std::vector<Case> cases = {
        {"reply at once", {reply}, 1, true},
        {"after an 8-byte report", {status_report(0x07), reply}, 2, true},
        {"9 bytes count", {nine}, 1, true},
        {"8 bytes never count", std::vector<Bytes>(12, Bytes(8, 0x33)), 10, false},
        {"after three short transfers", {Bytes(8, 1), Bytes{}, Bytes(3, 1), reply}, 4, true},
        {"as the tenth read", {Bytes(8), Bytes(8), Bytes(8), Bytes(8), Bytes(8), Bytes(8), Bytes(8), Bytes(8),
                               Bytes(8), reply}, 10, true},
        {"nothing", {}, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Drops transfers left unread by the previous case, such as the two spare 8-byte
        // transfers, so they cannot answer this case's request.
        dev->reads[0x81].clear();
        for (const Bytes& t : c.transfers)
            fakeusb::queue_read(*dev, 0x81, t);
        // Writes and reads pile up on the same device across cases, so both are measured from
        // here.
        std::size_t writesBefore = dev->writes.size();
        int readsBefore = reads();
        CaptureStdout();
        PersistentData* block = read_pdata_or_null(record->handle);
        // Only an unanswered request prints anything.
        EXPECT_EQ(GetCapturedStdout(), c.answered ? "" : noPdataReply);
        EXPECT_EQ(reads() - readsBefore, c.reads);
        ASSERT_EQ(dev->writes.size(), writesBefore + 1);
        EXPECT_EQ(dev->writes.back().ep, 0x01);
        EXPECT_EQ(dev->writes.back().bytes, pdataRequest);
        EXPECT_EQ(dev->writes.back().timeout, 500);
        if (!c.answered) {
            EXPECT_EQ(block, nullptr);
            continue;
        }
        ASSERT_NE(block, nullptr);
        // In every answered case the reply is the last queued transfer.
        const Bytes& got = c.transfers.back();
        // The 9-byte reply is the only answered case whose last transfer is not a full reply.
        if (got.size() == 9) {
            // Only name[0..2] came with the reply: the rest reads as zero.
            EXPECT_EQ(std::string(block->name, 10), std::string("TV2\0\0\0\0\0\0\0", 10));
            EXPECT_EQ(block->group[0], '\0');
            EXPECT_EQ(block->mode, 0);
        } else {
            EXPECT_EQ(block->order, 4);
            EXPECT_STREQ(block->name, "TV");
            EXPECT_STREQ(block->group, "Den");
            EXPECT_EQ(block->mode, 1);
        }
        // The test releases each block it gets from read_pdata_or_null itself.
        free_pdata(block);
    }
}

// device_pdata stores the first block in record->pdata. Later calls, with or without true as the
// second argument, return that same pointer and make no USB call.
TEST_F(PdataOneDevice, CachedBlockIsReadOnce)
{
    fakeusb::queue_read(*dev, 0x81, pdata_reply("Lounge"));
    // fakeusb::calls logs every fake USB call, so its growth shows whether a call touched the
    // device.
    std::size_t callsBefore = fakeusb::calls.size();

    PersistentData* first = device_pdata(record);
    std::size_t callsAfterFirst = fakeusb::calls.size();
    PersistentData* second = device_pdata(record);
    PersistentData* third = device_pdata(record, true);

    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "Lounge");
    EXPECT_EQ(record->pdata, first);
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);
    EXPECT_EQ(callsAfterFirst - callsBefore, 2u);  // one write, one read
    EXPECT_EQ(fakeusb::calls.size(), callsAfterFirst);
}

// With failure allowed, a missing reply prints the message, returns null and leaves record->pdata
// null. The next call therefore asks the device again.
TEST_F(PdataOneDevice, MissingReplyWithFailureAllowedLeavesTheCacheEmpty)
{
    CaptureStdout();
    EXPECT_EQ(device_pdata(record, true), nullptr);
    EXPECT_EQ(GetCapturedStdout(), noPdataReply);
    EXPECT_EQ(record->pdata, nullptr);
    EXPECT_EQ(reads(), 1 + 10);  // the status read at open, then the ten

    // A later use asks again, and the answer is kept.
    fakeusb::queue_read(*dev, 0x81, pdata_reply("Late"));
    PersistentData* block = device_pdata(record, true);
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block->name, "Late");
    EXPECT_EQ(record->pdata, block);
}

// Without failure allowed, read_pdata and device_pdata both end the process with status 1 after
// the message. stdout_to_stderr moves the message to stderr, which is what EXPECT_EXIT matches.
TEST_F(PdataOneDevice, MissingReplyEndsTheProgramWithStatusOne)
{
    EXPECT_EXIT(
        {
            devtest::stdout_to_stderr();
            read_pdata(record->handle);
        },
        testing::ExitedWithCode(1), "^" + devtest::literal(noPdataReply) + "$");
    EXPECT_EXIT(
        {
            devtest::stdout_to_stderr();
            device_pdata(record);
        },
        testing::ExitedWithCode(1), "^" + devtest::literal(noPdataReply) + "$");
}

// The 60-byte packet that a setter writes: header, then the block as read
// with one field changed.
TEST_F(PdataOneDevice, SettersWriteTheWholeBlockBack)
{
    // Each setter reads the block afresh (one request, one reply) and writes 60 bytes back to
    // endpoint 0x01.
    struct Case {
        const char* label;
        int (*apply)(usb_dev_handle*);
        std::size_t offset;  // of the changed field within the block
        Bytes field;         // its bytes after the change
        const char* output;
    };
    // Order 0x1234 is stored in one byte as 0x34. A 12-character name is cut to nine characters
    // plus a NUL, and the message shows the cut name. "Hi" overwrites only "Old" of "OldName9X",
    // so the device's bytes N a m e 9 X and the NUL stay after its own NUL.
    const std::vector<Case> cases = {
        {"order, low 8 bits", [](usb_dev_handle* h) { return set_pdata_order(h, 0x1234); }, 1, {0x34}, ""},
        {"mode", [](usb_dev_handle* h) { return set_pdata_mode(h, 1); }, 22, {0x01}, ""},
        {"name of 12 characters",
         [](usb_dev_handle* h) { return set_pdata_name(h, "ABCDEFGHIJKL"); },
         2,
         {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 0},
         "Set Quillbeam name (in struct) to ABCDEFGHI\n"},
        {"short name keeps the device's bytes after the NUL",
         [](usb_dev_handle* h) { return set_pdata_name(h, "Hi"); },
         2,
         {'H', 'i', 0, 'N', 'a', 'm', 'e', '9', 'X', 0},
         "Set Quillbeam name (in struct) to Hi\n"},
        {"group", [](usb_dev_handle* h) { return set_pdata_group(h, "Kitchen123"); }, 12,
         {'K', 'i', 't', 'c', 'h', 'e', 'n', '1', '2', 0}, ""},
    };
    // The block starts at byte 4 of the reply. The expected packet is the reply's first 60 bytes
    // with a fixed header and the one changed field.
    const Bytes reply = pdata_reply("OldName9X", "OldGroup", 9, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every setter sends its own request, so every case needs its own queued reply.
        fakeusb::queue_read(*dev, 0x81, reply);
        std::size_t writesBefore = dev->writes.size();
        CaptureStdout();
        // A setter returns the number of bytes written.
        EXPECT_EQ(c.apply(record->handle), 60);
        EXPECT_EQ(GetCapturedStdout(), c.output);
        ASSERT_EQ(dev->writes.size(), writesBefore + 2);  // request, then the block
        const fakeusb::Transfer& w = dev->writes.back();
        EXPECT_EQ(w.ep, 0x01);
        EXPECT_EQ(w.timeout, 500);
        Bytes expected(reply.begin(), reply.begin() + 60);
        expected[0] = 0x7F;
        expected[1] = 0x03;
        expected[2] = 0x00;
        expected[3] = 0x3C;
        // The offset counts from the start of the block, which follows the 4-byte header.
        std::copy(c.field.begin(), c.field.end(), expected.begin() + 4 + static_cast<long>(c.offset));
        EXPECT_EQ(w.bytes, expected);
    }
    EXPECT_EQ(record->pdata, nullptr);  // setters read afresh, the cache stays untouched
}

// The first write returns the fake's queued result, -EIO. With that queue empty, the second
// returns the full 60. A zeroed block is enough because only the return value is checked.
TEST_F(PdataOneDevice, WritePdataReturnsTheWriteResult)
{
    PersistentData block{};
    dev->writeResults.push_back(-EIO);
    EXPECT_EQ(write_pdata(record->handle, &block), -EIO);
    EXPECT_EQ(write_pdata(record->handle, &block), 60);
}

// print_pdata takes a raw buffer and prints only when the version is 3. Mode 0 prints Mini, mode 1
// prints Expanded, and any other mode prints no mode line. A 10-character name or group without a
// NUL prints exactly its ten bytes.
TEST(PrintPdata, PrintsVersionThreeOnly)
{
    struct Case {
        const char* label;
        Bytes reply;
        const char* output;
    };
    const std::vector<Case> cases = {
        {"mini", pdata_reply("TV", "Den", 4, 0),
         " pdata Version: 3\n Quillbeam Order: 4\n Quillbeam Name: TV\n Quillbeam Group: Den\n"
         " Quillbeam Mode: Mini\n"},
        {"expanded", pdata_reply("Radio", "", 255, 1),
         " pdata Version: 3\n Quillbeam Order: 255\n Quillbeam Name: Radio\n Quillbeam Group: \n"
         " Quillbeam Mode: Expanded\n"},
        {"other mode prints no mode line", pdata_reply("A", "B", 0, 2),
         " pdata Version: 3\n Quillbeam Order: 0\n Quillbeam Name: A\n Quillbeam Group: B\n"},
        {"texts without NUL stay in their fields", pdata_reply("0123456789", "abcdefghij", 1, 0),
         " pdata Version: 3\n Quillbeam Order: 1\n Quillbeam Name: 0123456789\n Quillbeam Group: abcdefghij\n"
         " Quillbeam Mode: Mini\n"},
        {"version 2", pdata_reply("TV", "Den", 4, 0, 2), ""},
        {"version 0", pdata_reply("TV", "Den", 4, 0, 0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes buffer = c.reply;
        // Padding with zeros to 64 bytes gives print_pdata a full buffer to read.
        buffer.resize(64, 0);
        CaptureStdout();
        print_pdata(buffer.data());
        EXPECT_EQ(GetCapturedStdout(), c.output);
    }
}

// Both comparisons look at no more than the ten name bytes. An empty text is a prefix of every
// name, and an empty name equals only an empty text.
TEST(PdataName, ComparisonsStayWithinTheTenBytes)
{
    struct Case {
        const char* name;  // 10 bytes are copied; a 10-character name has no NUL
        const char* text;
        bool equals;
        bool prefix;
    };
    const std::vector<Case> cases = {
        {"TV", "TV", true, true},
        {"TV2", "TV", false, true},
        {"TV", "TV2", false, false},
        {"TV", "", false, true},
        {"", "", true, true},
        {"", "TV", false, false},
        {"tv", "TV", false, false},
        {"ABCDEFGHI", "ABCDEFGHI", true, true},
        {"ABCDEFGHIJ", "ABCDEFGHIJ", true, true},
        {"ABCDEFGHIJ", "ABCDEFGHI", false, true},
        {"ABCDEFGHIJ", "ABCDEFGHIJK", false, false},  // K is the group's first byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " vs " + c.text);
        PersistentData block{};
        // Copies at most ten bytes. The zeroed block keeps a NUL after any shorter name.
        std::memcpy(block.name, c.name, std::min(std::strlen(c.name), sizeof block.name));
        // Nine K's plus the string's NUL fill all ten group bytes. A comparison that read past the
        // name would then see "ABCDEFGHIJK".
        std::memcpy(block.group, "KKKKKKKKK", 10);
        EXPECT_EQ(pdata_name_equals(&block, c.text), c.equals);
        EXPECT_EQ(pdata_name_has_prefix(&block, c.text), c.prefix);
    }
}

}  // namespace
