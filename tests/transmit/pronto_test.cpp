// pronto_test.cpp -- the Pronto encoder byte for byte (header, period,
// durations, on-time bits, early ends, reading under the text's bound) and
// the two send paths: all selected emitters and one named device.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "transmit/emitter_map.h"
#include "transmit/pronto.h"
#include "transmit_rig.h"

namespace {

// The usage text's example code.
const char* const exampleCode =
    "0000 0074 0017 0000 0020 0020 0040 0040 0020 0021 0020 0020 0020 0021 0020 0020 "
    "0020 0021 003F 0021 0020 001F 0020 0021 0020 0020 0020";

// Little-endian 16-bit fields: bytes 0 to 3 are the emitter word, left 0 by the encoder; 4 and 5
// are 0xFFFF; 6 and 7 the duration count 0x17 = 23; 8 and 9 the period 0x053F = 1343; 10 and 11
// half of it, 0x029F = 671; then one field per duration, on-times with bit 15 set, so word 0020
// becomes 0x8020 while its off-time stays 0x0020.
const std::vector<std::uint8_t> examplePacket = {
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17, 0x00, 0x3F, 0x05, 0x9F, 0x02,
    0x20, 0x80, 0x20, 0x00, 0x40, 0x80, 0x40, 0x00, 0x20, 0x80, 0x21, 0x00,
    0x20, 0x80, 0x20, 0x00, 0x20, 0x80, 0x21, 0x00, 0x20, 0x80, 0x20, 0x00,
    0x20, 0x80, 0x21, 0x00, 0x3F, 0x80, 0x21, 0x00, 0x20, 0x80, 0x1F, 0x00,
    0x20, 0x80, 0x21, 0x00, 0x20, 0x80, 0x20, 0x00, 0x20, 0x80,
};

std::vector<std::uint8_t> bytes_of(const TransmitBlock& block)
{
    // The data vector must be exactly length bytes long, not merely large enough.
    EXPECT_EQ(block.data.size(), static_cast<std::size_t>(block.length));
    return std::vector<std::uint8_t>(block.data.begin(), block.data.begin() + block.length);
}

std::uint32_t field16(const TransmitBlock& block, std::size_t at)
{
    // at() fails the test instead of reading past the block.
    return static_cast<std::uint32_t>(block.data.at(at)) | static_cast<std::uint32_t>(block.data.at(at + 1)) << 8;
}

// Encodes quietly and returns the block (or none) and what was printed.
struct Encoded {
    std::optional<TransmitBlock> block;
    std::string output;
};

// Output is captured around the encode so tests can compare what it prints.
Encoded encode(std::string_view text, const char* sourceName = nullptr)
{
    rig::capture();
    std::optional<TransmitBlock> block = pronto_encode(text, sourceName);
    return Encoded{std::move(block), rig::captured()};
}

DeviceRecord record_for(usb_dev_handle* handle)
{
    // Value-initialised, so every field but the handle and the 16 emitters is zero.
    DeviceRecord r{};
    r.handle = handle;
    r.emitterCount = 16;
    return r;
}

}  // namespace

TEST(ProntoEncode, ExampleCodeByteForByte)
{
    Encoded e = encode(exampleCode);
    ASSERT_TRUE(e.block);
    // 12 header bytes plus 2 for each of the 23 durations.
    EXPECT_EQ(e.block->length, 58);
    EXPECT_EQ(bytes_of(*e.block), examplePacket);
    // Without a source name the announcement says "command line args".
    EXPECT_EQ(e.output, "Transmitting command line args at 35.7kHz\nEncoded 23 signals.\n");
}

TEST(ProntoEncode, AnnouncementNamesTheCodeFile)
{
    Encoded e = encode(exampleCode, "power.txt");
    ASSERT_TRUE(e.block);
    EXPECT_EQ(e.output, "Transmitting 'power.txt' at 35.7kHz\nEncoded 23 signals.\n");
}

TEST(ProntoEncode, FrequencyWordsGiveTheWorkedPeriods)
{
    struct Case { const char* word; const char* kHz; std::uint32_t period; std::uint32_t half; };
    // The period is the frequency word times 11.579808, truncated, and the half period is that
    // halved: 0x6D = 109 gives 1262.2, so 1262 and 631; 0x161C = 5660 gives 65541, whose low 16
    // bits are 5; for 0x06ED = 1773 the exact product is just under 20531, yet the
    // single-precision result reaches it.
    const Case cases[] = {
        {"006D", " 38.0", 1262, 631},
        {"0068", " 39.9", 1204, 602},
        {"0073", " 36.0", 1331, 665},
        {"0074", " 35.7", 1343, 671},
        {"0010", "259.1", 185, 92},      // 100 kHz or more: no space after "at"
        {"161B", "  0.7", 65530, 32765},
        {"161C", "  0.7", 5, 2},         // 65541 keeps its low 16 bits
        {"06ED", "  2.3", 20531, 10265}, // single precision: the exact product is 20530.9996
    };
    for (const Case& k : cases) {
        // Count 1 and a single duration word make each text encode one signal.
        std::string text = std::string("0000 ") + k.word + " 0001 0000 0010";
        Encoded e = encode(text);
        ASSERT_TRUE(e.block) << k.word;
        EXPECT_EQ(field16(*e.block, 8), k.period) << k.word;
        EXPECT_EQ(field16(*e.block, 10), k.half) << k.word;
        EXPECT_EQ(e.output, std::string("Transmitting command line args at") + k.kHz + "kHz\nEncoded 1 signals.\n")
            << k.word;
    }
}

TEST(ProntoEncode, PeriodIsTheTruncatedExactProductUpTo1772)
{
    // Up to word 1772 the encoder's period equals the exact product truncated; 1773 already
    // differs, as the 06ED case above shows.
    for (std::uint32_t f = 1; f <= 1772; ++f) {
        char text[32];
        // %04X writes the word as four upper-case hex digits in the frequency position.
        std::snprintf(text, sizeof text, "0000 %04X 0000 0000", f);
        testing::internal::CaptureStdout();
        std::optional<TransmitBlock> block = pronto_encode(text, nullptr);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(block);
        // 11.579808 x F in integers, truncated.
        std::uint32_t exact = static_cast<std::uint32_t>((11579808ull * f) / 1000000ull);
        ASSERT_EQ(field16(*block, 8), exact) << "F = " << f;
    }
}

TEST(ProntoEncode, InvalidFrequencyGivesNoBlock)
{
    // A frequency of zero, whether written, read from non-digits or from past the end, is refused
    // and no block is built.
    const char* texts[] = {
        "0000 0000 0017 0000 0020 0020",
        "0000 zzzz 0017 0000 0020 0020",  // non-digits read as zeros
        "0000",                           // the frequency word lies past the end
        "",
        "0000 ",
    };
    for (const char* text : texts) {
        Encoded e = encode(text);
        EXPECT_FALSE(e.block) << '"' << text << '"';
        EXPECT_EQ(e.output, "Invalid frequency\n") << '"' << text << '"';
    }
}

TEST(ProntoEncode, ShortTextsGiveTheHeaderOnly)
{
    // 006D gives period 1262 = 0x04EE and half 631 = 0x0277; the count field is 0 because it
    // counts the durations actually read, not word 3's 0x17.
    const std::vector<std::uint8_t> header = {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xEE, 0x04, 0x77, 0x02};
    for (const char* text : {"0000 006D 0017 0000", "0000 006D 0017 0000 ", "0000 006D"}) {
        Encoded e = encode(text);
        ASSERT_TRUE(e.block) << '"' << text << '"';
        EXPECT_EQ(bytes_of(*e.block), header) << '"' << text << '"';
        EXPECT_EQ(e.output, "Transmitting command line args at 38.0kHz\nEncoded 0 signals.\n");
    }
    // A frequency word cut short reads its missing digits as zeros.
    Encoded cut = encode("0000 6");
    // "6" is read as 6000 hex, nonzero, so the header is still built.
    ASSERT_TRUE(cut.block);
    EXPECT_EQ(cut.block->length, 12);
}

TEST(ProntoEncode, DurationsAndTheOnTimeBit)
{
    struct Case { const char* name; std::string text; std::vector<std::uint16_t> entries; };
    // Durations alternate on and off from the fifth word: on-times gain bit 15 and off-times keep
    // their own, so 7FFF as an on-time becomes 0xFFFF and 8001 as an off-time stays 0x8001; a 0000
    // word ends the code.
    const Case cases[] = {
        {"lower case reads like upper case", "0000 006d 0002 0000 00ab 0Cd0", {0x80AB, 0x0CD0}},
        {"word 3 may disagree", "0000 006D 0009 0000 0010 0020 0030", {0x8010, 0x0020, 0x8030}},
        {"words 1, 3 and 4 are not read", "zzzz 006D ---- !!!! 0010 0020", {0x8010, 0x0020}},
        {"0000 ends the code", "0000 006D 0004 0000 0010 0020 0000 0030", {0x8010, 0x0020}},
        {"0000 first sends nothing", "0000 006D 0004 0000 0000 0020", {}},
        {"bit 15 of an off-time word stays", "0000 006D 0002 0000 0010 8001 7FFF", {0x8010, 0x8001, 0xFFFF}},
        {"newline after the last word", "0000 006D 0002 0000 0010 0020\n", {0x8010, 0x0020}},
        {"separator after the last word", "0000 006D 0002 0000 0010 0020 ", {0x8010, 0x0020}},
        {"CR LF after the last word", "0000 006D 0002 0000 0010 0020\r\n", {0x8010, 0x0020}},
        {"separators are never looked at", "0000x006Dx0002x0000x0010x0020", {0x8010, 0x0020}},
        {"a last word cut short", "0000 006D 0002 0000 0010 02", {0x8010, 0x0200}},
    };
    for (const Case& k : cases) {
        Encoded e = encode(k.text);
        ASSERT_TRUE(e.block) << k.name;
        // Each duration adds two bytes to the 12-byte header, and the field at 6 holds how many
        // there are.
        ASSERT_EQ(e.block->length, static_cast<std::int32_t>(12 + 2 * k.entries.size())) << k.name;
        EXPECT_EQ(field16(*e.block, 6), k.entries.size()) << k.name;
        EXPECT_EQ(field16(*e.block, 8), 1262u) << k.name;
        for (std::size_t i = 0; i < k.entries.size(); ++i)
            EXPECT_EQ(field16(*e.block, 12 + 2 * i), k.entries[i]) << k.name << ", entry " << i;
        EXPECT_EQ(e.output, "Transmitting command line args at 38.0kHz\nEncoded " + std::to_string(k.entries.size()) +
                                " signals.\n")
            << k.name;
    }
}

TEST(ProntoEncode, TwoSpacesShiftTheWords)
{
    // Words are taken every five characters from the start, so the extra space shifts every later
    // word by one place.
    Encoded e = encode("0000  006D 0002 0000 0010 0020");
    ASSERT_TRUE(e.block);
    // Characters 5 to 8 are " 006": frequency word 6.
    EXPECT_EQ(field16(*e.block, 8), 69u);
    // 6 x 11.579808 = 69.48 truncates to 69, announced as 690.9 kHz.
    EXPECT_EQ(e.output.substr(0, 38), "Transmitting command line args at690.9");
}

TEST(ProntoEncode, NeverReadsPastTheEndOfTheText)
{
    // The view ends in the middle of "0123"; the digits after it must not count.
    const std::string whole = "0000 006D 0002 0000 0123 0456";
    // The view ends right after "01", so any read past it leaves the heap block.
    std::vector<char> exact(whole.begin(), whole.begin() + 22);  // heap block of exactly 22 bytes
    Encoded e = encode(std::string_view(exact.data(), exact.size()));
    ASSERT_TRUE(e.block);
    ASSERT_EQ(e.block->length, 14);
    // The cut word gives 0x0100, plus bit 15 as an on-time.
    EXPECT_EQ(field16(*e.block, 12), 0x8100u);  // "01" then two zero digits
}

TEST(ProntoEncode, BufferIsSizedOnceForTheLongestCode)
{
    // Word 3 is 0000 here, so the buffer size cannot come from it; all 1000 following words still
    // encode.
    std::string text = "0000 006D 0000 0000";
    for (int i = 0; i < 1000; ++i)
        text += " 0011";
    Encoded e = encode(text);
    ASSERT_TRUE(e.block);
    EXPECT_EQ(e.block->length, 2012);
    // Capacity equal to length shows the buffer is allocated once at its final size rather than
    // grown.
    EXPECT_EQ(e.block->data.capacity(), 2012u);
    EXPECT_EQ(field16(*e.block, 6), 1000u);
    // Entries alternate from index 0 as on-time, so index 999 is an off-time without bit 15.
    EXPECT_EQ(field16(*e.block, 12 + 2 * 999), 0x0011u);  // the 1000th entry is an off-time
}

TEST(TransmitCode, SendsTheExampleToTheSelectedEmitters)
{
    // Two slots of 16: emitters 1 and 3 give slot 0 the word 5, and emitter 18 is bit 1 of slot 1,
    // word 2.
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16, 16});
    emitter_map_set(1);
    emitter_map_set(3);
    emitter_map_set(18);
    rig::capture();
    transmit_code(exampleCode, nullptr);
    EXPECT_EQ(rig::captured(), "Transmitting command line args at 35.7kHz\nEncoded 23 signals.\n");
    std::vector<std::uint8_t> expected0 = examplePacket;
    expected0[0] = 0x05;
    std::vector<std::uint8_t> expected1 = examplePacket;
    expected1[0] = 0x02;
    // 58 bytes fit in one 64-byte chunk.
    ASSERT_EQ(rig::chunks(*devices[0]).size(), 1u);  // 58 bytes: one chunk
    EXPECT_EQ(rig::packets(*devices[0]).at(0), expected0);
    EXPECT_EQ(rig::packets(*devices[1]).at(0), expected1);
}

TEST(TransmitCode, InvalidFrequencySendsNothing)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    emitter_map_clear(0xFF);
    rig::capture();
    // Even with every emitter selected, an invalid frequency writes nothing.
    transmit_code("0000 0000 0017 0000 0020", nullptr);
    EXPECT_EQ(rig::captured(), "Invalid frequency\n");
    EXPECT_TRUE(devices[0]->writes.empty());
}

TEST(TransmitToDevice, TakesTheFirst16EmittersAsItsOwn)
{
    struct Case { const char* name; std::vector<int> emitters; std::uint32_t word; };
    // Only emitters 1 to 16 form the word: 2 and 16 give bits 1 and 15, 0x8002, while 17 and 32
    // are dropped though this device has 32 emitters.
    const Case cases[] = {
        {"emitters 1 and 3", {1, 3}, 0x5},
        {"17 and above are not its own", {2, 16, 17, 32}, 0x8002},
        {"empty selection still sends, with word 0", {}, 0x0},
    };
    for (const Case& k : cases) {
        std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({32});
        DeviceRecord device = record_for(deviceHandles[0]);
        emitter_map_clear(0);
        for (int n : k.emitters)
            emitter_map_set(n);
        Encoded e = encode(exampleCode);
        ASSERT_TRUE(e.block);
        rig::capture();
        transmit_to_device(*e.block, &device);
        EXPECT_EQ(rig::captured(), "") << k.name;
        std::vector<std::uint8_t> expected = examplePacket;
        // Only bytes 0 and 1 change; bytes 2 and 3 stay zero because the word fits in 16 bits.
        expected[0] = static_cast<std::uint8_t>(k.word);
        expected[1] = static_cast<std::uint8_t>(k.word >> 8);
        ASSERT_EQ(rig::packets(*devices[0]).size(), 1u) << k.name;
        EXPECT_EQ(rig::packets(*devices[0])[0], expected) << k.name;
    }
}

TEST(TransmitToDevice, ReportsEachFailedChunkAndTriesThemAll)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    DeviceRecord device = record_for(deviceHandles[0]);
    // 64 durations make 12 + 128 = 140 bytes, three chunks of 64, 64 and 12.
    std::string text = "0000 006D 0040 0000";
    for (int i = 0; i < 64; ++i)
        text += " 0010";
    Encoded e = encode(text);
    ASSERT_TRUE(e.block);
    ASSERT_EQ(e.block->length, 140);
    // Each failing chunk prints one disconnect line, the successful middle one prints nothing, and
    // all three are written.
    devices[0]->writeResults = {-ENODEV, 0, -ETIMEDOUT};
    rig::capture();
    transmit_to_device(*e.block, &device);
    EXPECT_EQ(rig::captured(), "Quillbeam Disconnect\nQuillbeam Disconnect\n");
    std::vector<std::vector<std::uint8_t>> got = rig::chunks(*devices[0]);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), 64u);
    EXPECT_EQ(got[1].size(), 64u);
    EXPECT_EQ(got[2].size(), 12u);
}

TEST(TransmitToDevice, ClosedDeviceGetsNothing)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    // A record whose handle is null gets no write and prints nothing.
    DeviceRecord closed = record_for(nullptr);
    emitter_map_clear(0xFF);
    Encoded e = encode(exampleCode);
    ASSERT_TRUE(e.block);
    rig::capture();
    transmit_to_device(*e.block, &closed);
    EXPECT_EQ(rig::captured(), "");
    EXPECT_TRUE(devices[0]->writes.empty());
}
