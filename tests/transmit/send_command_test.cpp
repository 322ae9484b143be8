// send_command_test.cpp -- the quillbeam_send interpreter over fake devices:
// splitting, every option, code files and the waits between them, the named
// device (daemon and standalone), and refused lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "device/device.h"
#include "device/pdata.h"
#include "device/status.h"
#include "settings/settings.h"
#include "transmit/emitter_map.h"
#include "transmit/send_command.h"
#include "transmit_rig.h"

// The test is linked with --wrap for sleep_ms: every wait is recorded, in
// order with the USB calls, instead of slept.
static std::vector<int> sleeps;
extern "C" void __wrap__Z8sleep_msi(int ms)
{
    sleeps.push_back(ms);
    fakeusb::calls.push_back("sleep " + std::to_string(ms));
}

namespace {

const char* const exampleCode =
    "0000 0074 0017 0000 0020 0020 0040 0040 0020 0021 0020 0020 0020 0021 0020 0020 "
    "0020 0021 003F 0021 0020 001F 0020 0021 0020 0020 0020";

// Codes of distinct carriers, so that each packet tells which file it came from.
const char* const codeA = "0000 006D 0002 0000 0010 0020\n";  // 38.0 kHz, period 1262
const char* const codeB = "0000 0068 0002 0000 0030 0040\n";  // 39.9 kHz, period 1204

class SendCommand : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qb_send_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        sleeps.clear();
        standaloneMode = 0;
        rig::fresh();
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir("/"), 0);
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    static void write_file(const char* name, const std::string& content)
    {
        std::FILE* f = std::fopen(name, "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        std::fclose(f);
    }

    // Runs one line (the interpreter cuts it in place) and returns its
    // result; the output goes to `output`.
    int run(const std::string& text)
    {
        std::vector<char> line(text.begin(), text.end());
        line.push_back('\0');
        rig::capture();
        int result = send_command_line(line.data());
        output = rig::captured();
        return result;
    }

    static std::string splitting(const std::string& text, int args)
    {
        return "Processing cmd line (" + std::to_string(text.size()) + "): " + text + "\nDetected " +
               std::to_string(args) + " command line args\n";
    }

    std::string dir;
    std::string output;
};

std::uint32_t period_of(const std::vector<std::uint8_t>& packet)
{
    return packet.size() < 12 ? 0 : packet[8] | packet[9] << 8;
}

// Only the transfers and waits, in the order they happened.
std::vector<std::string> writes_and_waits()
{
    std::vector<std::string> out;
    for (const std::string& c : fakeusb::calls)
        if (c.rfind("write", 0) == 0 || c.rfind("sleep", 0) == 0)
            out.push_back(c);
    return out;
}

// A device record as the scan would leave it, its pdata block already read.
DeviceRecord* named_record(usb_dev_handle* handle, const char* name)
{
    auto* reply = static_cast<std::uint8_t*>(std::calloc(1, 64));
    auto* block = reinterpret_cast<PersistentData*>(reply + 4);
    std::snprintf(block->name, sizeof block->name, "%s", name);
    auto* record = static_cast<DeviceRecord*>(std::calloc(1, sizeof(DeviceRecord)));
    record->handle = handle;
    record->pdata = block;
    record->emitterCount = 16;
    return record;
}

// A fake device that answers every pdata request with a block named name.
void answer_pdata(fakeusb::FakeDevice& d)
{
    d.onWrite = [](fakeusb::FakeDevice& device, const fakeusb::Transfer& t) {
        if (t.ep != 0x01 || t.bytes.size() != 4 || t.bytes[0] != 0x05)
            return;
        std::vector<std::uint8_t> reply(64, 0);
        reply[1] = 3;
        std::memcpy(&reply[4 + 2], "TV", 3);
        fakeusb::queue_read(device, 0x81, reply);
    };
}

std::vector<std::uint8_t> status_report(int emitters)
{
    return {0, 0, 0, 0, 0, static_cast<std::uint8_t>(emitters - 1), 0x20, 0};
}

}  // namespace

TEST_F(SendCommand, UsageExampleSendsItsInlineCodeOnEmitters1And3)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16, 16});
    std::string line = std::string("quillbeam_send -b5 -r ") + exampleCode;
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(output, splitting(line, 30) + "Transmitting command line args at 35.7kHz\nEncoded 23 signals.\n");
    std::vector<std::vector<std::uint8_t>> got = rig::chunks(*devices[0]);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 58u);
    EXPECT_EQ(rig::word_of(got[0]), 0x0005u);
    EXPECT_EQ(period_of(got[0]), 1343u);
    EXPECT_EQ(got[0][12], 0x20);
    EXPECT_EQ(got[0][13], 0x80);
    EXPECT_TRUE(devices[1]->writes.empty());
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(SendCommand, CodeFilesAreSentInOrderWithTheDelayBetween)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    write_file("a.txt", codeA);
    write_file("b.txt", codeB);
    std::string line = "quillbeam_send -e1 a.txt b.txt";
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(output, splitting(line, 4) +
                          "Transmitting 'a.txt' at 38.0kHz\nEncoded 2 signals.\n"
                          "Transmitting 'b.txt' at 39.9kHz\nEncoded 2 signals.\n");
    EXPECT_EQ(writes_and_waits(), (std::vector<std::string>{"write 1/1 2", "sleep 200", "write 1/1 2"}));
    std::vector<std::vector<std::uint8_t>> got = rig::packets(*devices[0]);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(period_of(got[0]), 1262u);
    EXPECT_EQ(period_of(got[1]), 1204u);
    EXPECT_EQ(rig::word_of(got[1]), 1u);
}

TEST_F(SendCommand, WaitFollowsEveryLoadedFileButTheLastEntry)
{
    struct Case { std::string args; std::vector<int> waits; int sent; };
    const Case cases[] = {
        {"a.txt -d1000", {1000}, 1},            // options act first: the wait after a.txt is 1000
        {"a.txt", {}, 1},
        {"a.txt b.txt a.txt", {200, 200}, 3},
        {"missing.txt b.txt", {}, 1},           // no wait for a file that was not loaded
        {"a.txt -d+300 missing.txt", {300}, 1},
        {"-d-5 a.txt b.txt", {0}, 2},           // a negative delay waits 0 ms
        {"-d12abc a.txt b.txt", {12}, 2},
        {"-d a.txt b.txt", {0}, 2},
        {"a.txt ", {200}, 1},                   // the empty last entry is an entry
        {"-d 500 a.txt", {}, 1},                // "500" is a (missing) code file
        {"zero.txt b.txt", {200}, 1},           // invalid frequency: loaded, not sent, waited for
    };
    write_file("a.txt", codeA);
    write_file("b.txt", codeB);
    write_file("zero.txt", "0000 0000 0002 0000 0010 0020\n");
    for (const Case& k : cases) {
        std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
        emitter_map_set(1);
        sleeps.clear();
        EXPECT_EQ(run("quillbeam_send " + k.args), 0) << k.args;
        EXPECT_EQ(sleeps, k.waits) << k.args;
        EXPECT_EQ(rig::packets(*devices[0]).size(), static_cast<std::size_t>(k.sent)) << k.args;
    }
}

TEST_F(SendCommand, FreshDaemonWithoutSelectionSendsNothing)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16, 8});
    write_file("a.txt", codeA);
    std::string line = "quillbeam_send a.txt";
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(output, splitting(line, 2) + "Transmitting 'a.txt' at 38.0kHz\nEncoded 2 signals.\n");
    EXPECT_TRUE(devices[0]->writes.empty());
    EXPECT_TRUE(devices[1]->writes.empty());
}

TEST_F(SendCommand, SelectionStaysForLaterLinesUntilTheNextBOrE)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({32});
    write_file("a.txt", codeA);
    struct Case { std::string args; std::uint32_t word; };
    const Case cases[] = {
        {"-b5 a.txt", 0x5},
        {"a.txt", 0x5},             // kept from the line before
        {"-e3 a.txt", 0x4},
        {"-b3 -e5 a.txt", 0x10},    // the later of -b and -e wins
        {"-e5 -b3 a.txt", 0x3},
        {"-x -B9 -E9 - a.txt", 0x3}, // unknown options change nothing
        {"-e32 a.txt", 0x80000000},
        {"-bFFFFFFFF a.txt", 0xFFFFFFFF},
        {"-b1\t2 a.txt", 0x102},    // a tab is part of the argument, a zero digit
        {"-b a.txt", 0},            // empty mask: nothing selected, nothing sent
    };
    for (const Case& k : cases) {
        std::size_t before = rig::packets(*devices[0]).size();
        EXPECT_EQ(run("quillbeam_send " + k.args), 0) << k.args;
        std::vector<std::vector<std::uint8_t>> got = rig::packets(*devices[0]);
        if (k.word == 0) {
            EXPECT_EQ(got.size(), before) << k.args;
            continue;
        }
        ASSERT_EQ(got.size(), before + 1) << k.args;
        EXPECT_EQ(rig::word_of(got.back()), k.word) << k.args;
    }
}

TEST_F(SendCommand, TwoSpacesGiveAnEmptyFileName)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    write_file("a.txt", codeA);
    std::string line = "quillbeam_send -e1  a.txt";
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(output, splitting(line, 4) + "File not found: \nTransmitting 'a.txt' at 38.0kHz\nEncoded 2 signals.\n");
    EXPECT_EQ(rig::packets(*devices[0]).size(), 1u);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(SendCommand, InvalidEmitterNumberStopsTheLineAndClearsTheSelection)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    write_file("a.txt", codeA);
    for (const char* option : {"-e0", "-e1025", "-e", "-e-3", "-ex"}) {
        emitter_map_clear(0);
        emitter_map_set(2);
        std::string line = std::string("quillbeam_send a.txt ") + option + " -e5 a.txt";
        EXPECT_EQ(run(line), -1) << option;
        EXPECT_EQ(output, splitting(line, 5) + "Invalid emitter number\n") << option;
        EXPECT_EQ(emitter_map_bits(1, 16), 0u) << option;  // the earlier selection is gone too
    }
    // "-e 5": the option and its number are two arguments.
    EXPECT_EQ(run("quillbeam_send -e 5"), -1);
    EXPECT_TRUE(devices[0]->writes.empty());
    EXPECT_TRUE(sleeps.empty());

    for (const char* option : {"-e1", "-e1024", "-e+7"}) {
        emitter_map_clear(0);
        EXPECT_EQ(run(std::string("quillbeam_send ") + option), 0) << option;
        EXPECT_EQ(output.find("Invalid"), std::string::npos) << option;
    }
    EXPECT_EQ(emitter_map_bits(7, 1), 1u);
}

TEST_F(SendCommand, InlineCodeReplacesTheCodeFiles)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    write_file("a.txt", codeA);
    std::string line = "quillbeam_send a.txt -e1 b.txt -r 0000 0068 0002 0000 0030 0040";
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(output, splitting(line, 11) + "Transmitting command line args at 39.9kHz\nEncoded 2 signals.\n");
    std::vector<std::vector<std::uint8_t>> got = rig::packets(*devices[0]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(period_of(got[0]), 1204u);
    EXPECT_TRUE(sleeps.empty());

    // A later -r replaces the text; the code's words are still looked at as options.
    line = "quillbeam_send -r 0000 006D 0001 0000 0010 -r 0000 0068 0001 0000 0030 -e1";
    EXPECT_EQ(run(line), 0);
    got = rig::packets(*devices[0]);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(period_of(got[1]), 1204u);
    // "-e1 " is a word of the code too: '-' and ' ' read as 0, 'e' as 14.
    ASSERT_EQ(got[1].size(), 16u);
    EXPECT_EQ(got[1][14], 0x10);
    EXPECT_EQ(got[1][15], 0x0E);
}

TEST_F(SendCommand, OnlyTheFirstLineOfACodeFileIsSent)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    write_file("two.txt", std::string(codeA) + codeB);
    EXPECT_EQ(run("quillbeam_send -e1 two.txt"), 0);
    std::vector<std::vector<std::uint8_t>> got = rig::packets(*devices[0]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 16u);
    EXPECT_EQ(period_of(got[0]), 1262u);

    std::optional<std::string> text = load_code_file("two.txt");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, codeA);
}

TEST_F(SendCommand, LoadCodeFileSizeLimit)
{
    // A first line, then filler up to the size under test.
    std::string firstLine = codeA;
    write_file("fits.txt", firstLine + std::string(65500 - firstLine.size(), 'x'));
    write_file("toobig.txt", firstLine + std::string(65501 - firstLine.size(), 'x'));
    std::string oneLine(65500, '0');
    oneLine.replace(0, 10, "0000 006D ");
    write_file("oneline.txt", oneLine);  // no newline: all of it is the line
    write_file("empty.txt", "");

    rig::capture();
    std::optional<std::string> fits = load_code_file("fits.txt");
    std::optional<std::string> tooBig = load_code_file("toobig.txt");
    std::optional<std::string> whole = load_code_file("oneline.txt");
    std::optional<std::string> empty = load_code_file("empty.txt");
    std::optional<std::string> missing = load_code_file("nothere.txt");
    output = rig::captured();

    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, firstLine);
    EXPECT_FALSE(tooBig);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, oneLine);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    EXPECT_FALSE(missing);
    EXPECT_EQ(output, "File too big\nFile not found: nothere.txt\n");

    // Through a line: the big file is skipped without a wait, the empty one
    // is rejected by the encoder.
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    std::string line = "quillbeam_send -e1 toobig.txt empty.txt fits.txt";
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(output, splitting(line, 5) +
                          "File too big\nInvalid frequency\nTransmitting 'fits.txt' at 38.0kHz\nEncoded 2 signals.\n");
    EXPECT_EQ(sleeps, (std::vector<int>{200}));
    EXPECT_EQ(rig::packets(*devices[0]).size(), 1u);
}

TEST_F(SendCommand, NamedDeviceTakesTheCodeWhateverItsSlot)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16, 16});
    DeviceList = named_record(deviceHandles[0], "TV");
    DeviceList->next = named_record(deviceHandles[1], "AMP");
    write_file("a.txt", codeA);

    // Empty selection: the packet still goes, with emitter word 0.
    std::string line = "quillbeam_send -sAMP a.txt";
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(output, splitting(line, 3) + "Transmitting 'a.txt' at 38.0kHz\nEncoded 2 signals.\n");
    EXPECT_TRUE(devices[0]->writes.empty());
    std::vector<std::vector<std::uint8_t>> got = rig::packets(*devices[1]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(rig::word_of(got[0]), 0u);

    // Its word is the first 16 emitters, not its own range 17 to 32.
    EXPECT_EQ(run(std::string("quillbeam_send -b30001 -sAMP -r ") + exampleCode), 0);
    got = rig::packets(*devices[1]);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(rig::word_of(got[1]), 0x1u);
    EXPECT_EQ(got[1].size(), 58u);
    EXPECT_TRUE(devices[0]->writes.empty());

    // The name applies to its own line only.
    EXPECT_EQ(run("quillbeam_send -b3FFFF a.txt"), 0);
    EXPECT_EQ(rig::word_of(rig::packets(*devices[0]).at(0)), 0xFFFFu);
    EXPECT_EQ(rig::word_of(rig::packets(*devices[1]).at(2)), 0x3u);
}

TEST_F(SendCommand, NamedDeviceReportsFailedChunks)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    DeviceList = named_record(deviceHandles[0], "TV");
    devices[0]->writeResults = {-19};
    std::string line = std::string("quillbeam_send -sTV -r ") + exampleCode;
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(output, splitting(line, 30) +
                          "Transmitting command line args at 35.7kHz\nEncoded 23 signals.\nQuillbeam Disconnect\n");
}

TEST_F(SendCommand, UnknownNameStopsTheLineBeforeAnythingIsSent)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    DeviceList = named_record(deviceHandles[0], "TV2");
    write_file("a.txt", codeA);
    emitter_map_set(1);
    for (const char* name : {"TV", "TV22", "tv2", ""}) {
        std::string line = std::string("quillbeam_send a.txt -s") + name + " a.txt";
        EXPECT_EQ(run(line), -1) << name;
        EXPECT_EQ(output, splitting(line, 4) + "Quillbeam " + name + " not found!\n") << name;
    }
    EXPECT_TRUE(devices[0]->writes.empty());
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(SendCommand, DaemonOutlivesADeviceWithoutPdata)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    DeviceRecord* silent = named_record(deviceHandles[0], "");
    free_pdata(silent->pdata);
    silent->pdata = nullptr;  // never read: the device does not answer
    DeviceList = silent;
    emitter_map_set(1);
    write_file("a.txt", codeA);

    std::string line = "quillbeam_send -sTV a.txt";
    EXPECT_EQ(run(line), -1);
    EXPECT_EQ(output, splitting(line, 3) + "No persistent data returned from Quillbeam - Firmware >=3.42 is required.\n");
    // The request went out; no code did.
    for (const fakeusb::Transfer& t : devices[0]->writes)
        EXPECT_EQ(t.ep, 0x01);

    // The next line still runs.
    EXPECT_EQ(run("quillbeam_send a.txt"), 0);
    EXPECT_EQ(rig::packets(*devices[0]).back().size(), 16u);
}

TEST_F(SendCommand, StandaloneScansOnceAndProbes)
{
    fakeusb::FakeDevice& d = fakeusb::add_device(1, 4);
    fakeusb::queue_read(d, 0x81, status_report(16));  // taken when the device is opened
    fakeusb::queue_read(d, 0x81, status_report(16));  // taken by the probe
    standaloneMode = 1;
    write_file("a.txt", codeA);

    std::string line = "quillbeam_send -b2 a.txt";
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(output, splitting(line, 3) +
                          "Detecting Quillbeams...\nFound 1 Quillbeam(s):\nQuillbeam 1 has 16 emitters.\n"
                          "Completed detecting Quillbeams\nTransmitting 'a.txt' at 38.0kHz\nEncoded 2 signals.\n");
    ASSERT_EQ(rig::packets(d).size(), 1u);
    EXPECT_EQ(rig::word_of(rig::packets(d)[0]), 0x2u);

    // A second line scans again without opening the device twice.
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(d.opens, 1);
    EXPECT_EQ(d.claims, 1);
    EXPECT_EQ(rig::packets(d).size(), 2u);
}

TEST_F(SendCommand, StandaloneNamedDevice)
{
    fakeusb::FakeDevice& d = fakeusb::add_device(2, 7);
    answer_pdata(d);
    standaloneMode = 1;
    write_file("a.txt", codeA);

    std::string line = "quillbeam_send -sTV -sTV a.txt";
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(output, splitting(line, 4) + "Found 1 Quillbeam(s):\nTransmitting 'a.txt' at 38.0kHz\nEncoded 2 signals.\n");
    EXPECT_EQ(d.opens, 1);
    std::vector<std::vector<std::uint8_t>> codes;
    for (const fakeusb::Transfer& t : d.writes)
        if (t.ep == 2)
            codes.push_back(t.bytes);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(rig::word_of(codes[0]), 0u);

    EXPECT_EQ(run("quillbeam_send -sVCR a.txt"), -1);
    EXPECT_EQ(output.substr(output.size() - 25), "Quillbeam VCR not found!\n");
}

TEST_F(SendCommand, StandaloneDeviceWithoutPdataEndsTheProgram)
{
    fakeusb::add_device(1, 1);
    standaloneMode = 1;
    char line[] = "quillbeam_send -sTV";
    EXPECT_EXIT(send_command_line(line), testing::ExitedWithCode(1), "");
}

TEST_F(SendCommand, LineWithTooManyArgumentsIsRefusedWhole)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    write_file("a.txt", codeA);
    emitter_map_set(9);
    // 1023 spaces: 1024 arguments, the most the table holds.
    std::string most = "quillbeam_send -e1 a.txt";
    for (int i = 0; i < 1021; ++i)
        most += " -x";
    EXPECT_EQ(run(most), 0);
    EXPECT_EQ(output.find("Detected 1024 command line args\n"), splitting(most, 0).find("Detected"));
    EXPECT_EQ(rig::packets(*devices[0]).size(), 1u);

    emitter_map_clear(0);
    emitter_map_set(9);
    std::string tooMany = most + " -e2";
    EXPECT_EQ(run(tooMany), -1);
    EXPECT_EQ(output, "Processing cmd line (" + std::to_string(tooMany.size()) + "): " + tooMany +
                          "\nToo many arguments in cmd line (1025, at most 1024), nothing sent\n");
    EXPECT_EQ(rig::packets(*devices[0]).size(), 1u);
    EXPECT_EQ(emitter_map_bits(1, 16), 0x100u);  // not even the -e1 acted

    // Spaces alone count too.
    EXPECT_EQ(run("quillbeam_send" + std::string(1024, ' ')), -1);
    EXPECT_EQ(run("quillbeam_send" + std::string(1023, ' ')), 0);
}

TEST_F(SendCommand, InlineCodeLongerThanItsBufferIsRefused)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    emitter_map_set(9);
    // The inline text is every word after -r plus one space each. With at
    // most 1024 arguments, only long words reach the limit; separators are
    // never looked at, so one word can carry many durations:
    // 25 + 6548 x 5 + 1 + 1 = 32767 bytes, the most the text holds.
    std::string code = "0000 006D 0000 0000 0020 ";
    for (int i = 0; i < 6548; ++i)
        code += "0010x";
    std::string fits = "quillbeam_send -e1 -r " + code + "1";
    EXPECT_EQ(run(fits), 0);
    EXPECT_NE(output.find("Encoded 6550 signals.\n"), std::string::npos);
    std::vector<std::vector<std::uint8_t>> got = rig::packets(*devices[0]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 12u + 2 * 6550);

    emitter_map_clear(0);
    emitter_map_set(9);
    std::string tooLong = "quillbeam_send -e1 -r " + code + "12";
    EXPECT_EQ(run(tooLong), -1);
    EXPECT_EQ(output, splitting(tooLong, 9) + "Inline code too long (32768 bytes, at most 32767), nothing sent\n");
    EXPECT_EQ(rig::packets(*devices[0]).size(), 1u);
    EXPECT_EQ(emitter_map_bits(1, 16), 0x100u);
}
