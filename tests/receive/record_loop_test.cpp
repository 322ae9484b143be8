// record_loop_test.cpp -- the record loop on a scripted device: reads until a
// key in the recorder, one read per call in the daemon. Standard input is a
// pipe; the key is typed from inside the USB read (linked with
// --wrap=usb_bulk_read), so it arrives after an exact number of reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

#include "device/device.h"
#include "fakeusb.h"
#include "net/server.h"
#include "platform/console.h"
#include "receive/code_builder.h"
#include "receive/record_loop.h"
#include "receive_support.h"
#include "settings/settings.h"

namespace {

// Arguments of one bulk read, kept by the wrapper so that expect_reads can check the endpoint,
// size and time-out of every read a test caused.
struct ReadCall {
    int ep;
    int size;
    int timeout;
};
// Gains one entry per wrapped read and is cleared in SetUp; its size is the read count that
// keysAfterRead and readLimit are compared with.
std::vector<ReadCall> readCalls;
// Compared with the read count just after a read is logged, so -1 never matches and nothing is
// typed; with 3 the keys are written during the third read, before it returns, and are waiting
// when the loop next looks at the console.
int keysAfterRead = -1;  // type keysToType after this many reads
std::string keysToType;
// Closed in TearDown; the read end is only on standard input, so a later read there sees end of
// file.
int keyboardFd = -1;     // write end of the pipe on standard input
// Bounds a test whose loop never stops: the wrapper fails the test and types a newline at this
// count.
constexpr std::size_t readLimit = 1000;

}  // namespace

extern "C" int __real_usb_bulk_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout);

// The real read runs first so the fake device's queued reply is consumed and returned unchanged;
// logging and typing come after it, so a key typed at read N is visible only once read N has
// finished.
extern "C" int __wrap_usb_bulk_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout)
{
    int result = __real_usb_bulk_read(h, ep, bytes, size, timeout);
    readCalls.push_back({ep, size, timeout});
    if (int(readCalls.size()) == keysAfterRead) {
        EXPECT_EQ(::write(keyboardFd, keysToType.data(), keysToType.size()), ssize_t(keysToType.size()));
    }
    // A loop that missed its key must not hang the test.
    if (readCalls.size() == readLimit) {
        // Reported as a failure, yet a newline is still typed so the loop can end and the test can
        // finish.
        ADD_FAILURE() << "no key after " << readLimit << " reads";
        EXPECT_EQ(::write(keyboardFd, "\n", 1), 1);
    }
    return result;
}

namespace {

using namespace rx;

// Printed when record_loop starts, unless display mode or quiet mode is set.
const char* learnPrompt =
    "Press the button on your remote a few times until the IR codes look 'stable'. \n"
    "Press 'enter' on the keyboard to save the most recent IR code to the file.\n";
// Printed instead of learnPrompt when displayMode is set.
const char* displayPrompt =
    "Press buttons on your remote now, and press 'enter' (or Ctrl+C) on the keyboard to quit.\n";

// A remote's code with a distinct last burst, in one consistent packet.
Bytes code_packet(int lastBurst)
{
    // Burst 342 is 0x0156, the first word after the header in code_text; only the last burst
    // differs between calls, so presses made with different values produce texts that can be told
    // apart.
    return packet(join({carrier(1263), burst(342), space_us(9000), burst(lastBurst), space_us(45000)}));
}

// The console and file text expected for code_packet(lastBurst); lastBurst appears as the
// four-digit hex word before 06AE.
std::string code_text(int lastBurst)
{
    char text[64];
    std::snprintf(text, sizeof text, "0000 006B 0004 0000 0156 0156 %04X 06AE \n", lastBurst);
    return text;
}

// Each test gets a new fake device, a pipe as standard input, standalone mode and a button file
// path inside its own scratch directory.
class RecordLoop : public rx::ReceiveTest {
protected:
    void SetUp() override
    {
        ReceiveTest::SetUp();
        // These are globals shared with the wrapper, so they must be reset for every test in the
        // process.
        readCalls.clear();
        keysAfterRead = -1;
        fakeusb::reset();
        device = &fakeusb::add_device(1, 2);
        handle = usb_open(&device->dev);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Makes the pipe's read end the console; closing the original descriptor leaves standard
        // input as its only reader.
        ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
        ::close(fds[0]);
        keyboardFd = fds[1];
        // Standalone mode makes record_loop keep reading until a key arrives; the daemon tests set
        // 0 for one read per call.
        standaloneMode = 1;
        path = dir.file("power");
        // Points into the fixture's path member, which outlives every record_loop call in the
        // test.
        buttonName = path.c_str();
    }
    void TearDown() override { ::close(keyboardFd); }

    void type_after_read(int reads, std::string keys)
    {
        keysAfterRead = reads;
        keysToType = std::move(keys);
    }
    void type_now(const std::string& keys)
    {
        ASSERT_EQ(::write(keyboardFd, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    // Each read must go to endpoint 0x83 for 64 bytes with a 5000 time-out.
    void expect_reads(std::size_t count)
    {
        ASSERT_EQ(readCalls.size(), count);
        for (const ReadCall& r : readCalls) {
            EXPECT_EQ(r.ep, 0x83);
            EXPECT_EQ(r.size, 64);
            EXPECT_EQ(r.timeout, 5000);
        }
    }

    fakeusb::FakeDevice* device = nullptr;
    usb_dev_handle* handle = nullptr;
    ScratchDir dir;
    std::string path;
};

// "Saved" is printed even though no code was seen, but no file is created.
TEST_F(RecordLoop, NoPressThenEnterSavesNothing)
{
    fakeusb::queue_read(*device, 0x83, packet(space_us(100000)));  // idle: no burst
    fakeusb::queue_read(*device, 0x83, packet({}));
    // Two queued replies, then a third read with nothing queued; typing during it stops the loop
    // after exactly three reads.
    type_after_read(3, "\n");  // the third read times out
    StdoutCapture out;
    int result = record_loop(handle);
    std::string console = out.take();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(console, std::string(learnPrompt) + "Saved " + path + ".\n");
    expect_reads(3);
    EXPECT_TRUE(dir.entries().empty());
    // The newline was consumed by the loop.
    EXPECT_FALSE(console_key_waiting());
}

// Each press is printed, but the file holds only the last code.
TEST_F(RecordLoop, ThreePressesThenEnterKeepsTheThird)
{
    for (int last : {21, 22, 23})
        fakeusb::queue_read(*device, 0x83, code_packet(last));
    type_after_read(4, "\n");
    StdoutCapture out;
    int result = record_loop(handle);
    std::string console = out.take();
    EXPECT_EQ(result, 0);
    std::string expected = learnPrompt;
    for (int last : {21, 22, 23})
        expected += "Code at 38.74kHz, gap 45.0 ms (Press 'Enter' to write to '" + path + "'): " + code_text(last);
    expected += "Saved " + path + ".\n";
    EXPECT_EQ(console, expected);
    EXPECT_EQ(read_file(path), code_text(23));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"power"});
    expect_reads(4);
}

// An error and a zero-length transfer do not end the recorder; the code comes in the third read
// and the key in the fourth.
TEST_F(RecordLoop, FailedReadsAreRetriedInTheRecorder)
{
    fakeusb::queue_read_error(*device, 0x83, -EIO);
    fakeusb::queue_read(*device, 0x83, {});  // a zero-length transfer
    fakeusb::queue_read(*device, 0x83, code_packet(30));
    type_after_read(4, "\n");
    StdoutCapture out;
    int result = record_loop(handle);
    std::string console = out.take();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(console, std::string(learnPrompt) + "Code at 38.74kHz, gap 45.0 ms (Press 'Enter' to write to '" + path +
                           "'): " + code_text(30) + "Saved " + path + ".\n");
    EXPECT_EQ(read_file(path), code_text(30));
    expect_reads(4);
}

// The loop stops after its first read but leaves the newline on the console, and nothing is saved.
TEST_F(RecordLoop, DisplayModeLeavesTheKeyUnread)
{
    displayMode = 1;
    fakeusb::queue_read(*device, 0x83, code_packet(22));
    type_after_read(1, "\n");
    StdoutCapture out;
    int result = record_loop(handle);
    std::string console = out.take();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(console, std::string(displayPrompt) + "Code at 38.74kHz (gap 45.0 ms): " + code_text(22));
    EXPECT_TRUE(dir.entries().empty());
    expect_reads(1);
    ASSERT_TRUE(console_key_waiting());
    EXPECT_EQ(console_read_char(), '\n');
}

// Nothing is queued, so the first read times out; the loop takes "abc\n" up to the newline and
// leaves "next".
TEST_F(RecordLoop, EnterTakesTheRestOfTheTypedLineOnly)
{
    type_after_read(1, "abc\nnext");
    StdoutCapture out;
    int result = record_loop(handle);
    std::string console = out.take();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(console, std::string(learnPrompt) + "Saved " + path + ".\n");
    EXPECT_EQ(console_read_char(), 'n');
}

// /dev/null reports end of file at once, so the loop ends before any read; a null buttonName saves
// under testrec.txt.
TEST_F(RecordLoop, ClosedConsoleEndsAtOnceWithTheDefaultName)
{
    int null = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(null, STDIN_FILENO), STDIN_FILENO);
    ::close(null);
    buttonName = nullptr;
    fakeusb::queue_read(*device, 0x83, code_packet(22));
    StdoutCapture out;
    int result = record_loop(handle);
    std::string console = out.take();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(console, std::string(learnPrompt) + "Saved testrec.txt.\n");
    expect_reads(0);
}

// The daemon reads once and returns the result at once; a key waiting at its
// console changes nothing and stays there.
struct DaemonCase {
    const char* name;
    fakeusb::Reply reply;
    bool queued;  // false: nothing queued, the read times out
    std::uint8_t quiet;
    int result;
    std::string console;
};
// Lets gtest print the row name instead of the bytes of the whole struct.
void PrintTo(const DaemonCase& c, std::ostream* os) { *os << c.name; }

// A read returns the transfer length, the error code, -ETIMEDOUT when nothing is queued, or 0 for
// an empty transfer; the prompt appears unless quiet is set.
const DaemonCase daemonCases[] = {
    {"code read", {0, code_packet(22)}, true, 0, int(code_packet(22).size()), learnPrompt},
    {"code read quietly", {0, code_packet(22)}, true, 1, int(code_packet(22).size()), ""},
    {"read error", {-EIO, {}}, true, 0, -EIO, learnPrompt},
    {"time-out", {0, {}}, false, 1, -ETIMEDOUT, ""},
    {"empty transfer", {0, {}}, true, 0, 0, learnPrompt},
};

class DaemonTest : public RecordLoop, public testing::WithParamInterface<DaemonCase> {};

TEST_P(DaemonTest, OneReadPerCall)
{
    const DaemonCase& c = GetParam();
    standaloneMode = 0;
    quietMode = c.quiet;
    buttonName = nullptr;
    recordClientCount = 1;  // codes go to the record clients
    if (c.queued)
        device->reads[0x83].push_back(c.reply);
    // Typed before the call to show that the daemon does not read it.
    type_now("\n");
    StdoutCapture out;
    int result = record_loop(handle);
    std::string console = out.take();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(console, c.console);
    expect_reads(1);
    // No durations remain in the builder after any row.
    EXPECT_EQ(codeBuilder.durationCount, 0);
    ASSERT_TRUE(console_key_waiting());
    EXPECT_EQ(console_read_char(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Daemon, DaemonTest, testing::ValuesIn(daemonCases), rx::CaseName());

TEST_F(RecordLoop, DaemonPromptsAtEveryCallAndDecodesAcrossCalls)
{
    standaloneMode = 0;
    recordClientCount = 0;
    displayMode = 1;  // codes on the console, so the decoding shows
    Bytes code = code_packet(22);
    // packet() adds a 5-byte header and a 1-byte trailer, so this is the payload split at offset
    // 7: after the 5-byte carrier record and 2 bytes into the 3-byte burst record, which is cut
    // across both transfers.
    Bytes firstHalf(code.begin() + 5, code.begin() + 12), secondHalf(code.begin() + 12, code.end() - 1);
    fakeusb::queue_read(*device, 0x83, packet(firstHalf));
    fakeusb::queue_read(*device, 0x83, packet(secondHalf));
    StdoutCapture out;
    int first = record_loop(handle);
    int second = record_loop(handle);
    std::string console = out.take();
    // Payload plus 6 header and trailer bytes, the whole transfer length.
    EXPECT_EQ(first, int(firstHalf.size()) + 6);
    EXPECT_EQ(second, int(secondHalf.size()) + 6);
    // The prompt is printed at each call, but the code appears only once its second half has been
    // decoded.
    EXPECT_EQ(console, std::string(displayPrompt) + displayPrompt + "Code at 38.74kHz (gap 45.0 ms): " + code_text(22));
    expect_reads(2);
}

TEST_F(RecordLoop, NullHandleMeansTheFirstDeviceOfTheScan)
{
    fakeusb::FakeDevice& first = fakeusb::add_device(1, 3);
    deviceHandles[0] = usb_open(&first.dev);
    standaloneMode = 0;
    quietMode = 1;
    fakeusb::queue_read(first, 0x83, packet({}));
    // A null handle reads from deviceHandles[0]; an empty packet is 6 bytes long.
    EXPECT_EQ(record_loop(nullptr), 6);
    EXPECT_EQ(first.readCount[0x83], 1);
    EXPECT_EQ(device->readCount[0x83], 0);
}

TEST_F(RecordLoop, NoDeviceAtAllFailsTheDaemonRead)
{
    standaloneMode = 0;
    quietMode = 1;
    // deviceHandles was cleared in ReceiveTest::SetUp, so there is no device and the call fails
    // without reading.
    EXPECT_EQ(record_loop(nullptr), -ENODEV);
    expect_reads(0);
}

}  // namespace
