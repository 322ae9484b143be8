// decoder_test.cpp -- the receive stream decoder: records to builder calls,
// ring wrap and spill, records split across packets, packet diagnostics and
// malformed headers. Finished codes are observed through display mode.
#include <gtest/gtest.h>

#include <climits>

#include "receive/code_builder.h"
#include "receive/decoder.h"
#include "receive_support.h"
#include "settings/settings.h"

namespace {

using namespace rx;

std::vector<std::int32_t> held_durations()
{
    // Copies the first durationCount entries of the builder, the durations it currently holds.
    return {codeBuilder.durations.begin(), codeBuilder.durations.begin() + codeBuilder.durationCount};
}

class Decoder : public rx::ReceiveTest {
protected:
    void SetUp() override
    {
        ReceiveTest::SetUp();
        // Display mode prints finished codes without writing files, so the tests observe codes
        // through standard output.
        displayMode = 1;
    }
};

// A record stream, fed in one consistent packet, and what it leaves behind.
struct StreamCase {
    const char* name;
    // A space of at least gapSize / 2 (integer division) ends the current code. With 50000 the
    // threshold is 25000 µs, and 50001 halves to 25000 as well.
    std::int32_t gapSize;
    Bytes stream;
    std::string console;
    std::vector<std::int32_t> durations;  // left in the builder afterwards
    std::int32_t markCount;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// A 24999 µs space stays as a duration. An ending space below 175000 µs becomes the gap word, e.g.
// 25000 * 48 / 1263 = 950 (03B6); from 175000 on, the code ends with gap 0. Unknown identifiers
// are reported with their ring offset and skipped one byte at a time. The first space word counts
// 65535 ticks at 48 per µs, so 0x8000 gives 32768 * 65535 / 48 = 44738560. FFFF FFFF needs
// unsigned 32-bit arithmetic.
const StreamCase streamCases[] = {
    {"worked example ended by its gap", 50000,
     join({carrier(1263), burst(342), space_us(9000), burst(22), space_us(45000)}),
     "Code at 38.74kHz (gap 45.0 ms): 0000 006B 0004 0000 0156 0156 0016 06AE \n", {}, 0},
    {"space just under half the gap stays in the code", 50000, join({carrier(1263), burst(342), space_us(24999)}),
     "", {342, 24999}, 1},
    {"space of exactly half the gap ends the code", 50000, join({carrier(1263), burst(342), space_us(25000)}),
     "Code at 38.74kHz (gap 25.0 ms): 0000 006B 0002 0000 0156 03B6 \n", {}, 0},
    {"odd gap size halves downwards", 50001, join({carrier(1263), burst(342), space_us(25000)}),
     "Code at 38.74kHz (gap 25.0 ms): 0000 006B 0002 0000 0156 03B6 \n", {}, 0},
    {"space of 174999 us keeps its gap", 50000, join({carrier(1263), burst(342), space_us(174999)}),
     "Code at 38.74kHz (gap 175.0 ms): 0000 006B 0002 0000 0156 19FA \n", {}, 0},
    {"space of 175000 us ends with gap 0", 50000, join({carrier(1263), burst(342), space_us(175000)}),
     "Code at 38.74kHz: 0000 006B 0001 0000 0156 \n", {}, 0},
    {"end record finishes with gap 0", 50000, join({carrier(1263), burst(100), space_us(1000), burst(100), end_of_code()}),
     "Code at 38.74kHz: 0000 006B 0003 0000 0064 0026 0064 \n", {}, 0},
    {"idle space before a press finishes nothing and keeps durations", 50000,
     join({carrier(1263), space_us(500), space_us(100000), end_of_code()}), "", {500}, 0},
    {"interval records are skipped", 50000,
     join({Bytes{0x22, 1, 0, 2, 0}, Bytes{0x23, 3, 0, 4, 0}, carrier(1263), burst(5), end_of_code()}),
     "Code at 38.74kHz: 0000 006B 0001 0000 0005 \n", {}, 0},
    {"unknown identifier 00 costs one byte", 50000, join({carrier(1263), Bytes{0x00}, burst(7), end_of_code()}),
     "Unknown struct identifier: 00 at 5\nCode at 38.74kHz: 0000 006B 0001 0000 0007 \n", {}, 0},
    {"unknown identifiers resynchronise on the next record", 50000,
     join({Bytes{0x25, 0xFF}, burst(9), Bytes{0x1E}}),
     "Unknown struct identifier: 25 at 0\nUnknown struct identifier: ff at 1\nUnknown struct identifier: 1e at 5\n", {9},
     1},
    {"later carrier record replaces the earlier", 50000, join({carrier(1263), burst(1), carrier(2496), end_of_code()}),
     "Code at 19.28kHz: 0000 00D7 0001 0000 0001 \n", {}, 0},
    {"space with word 1 at 32768 stays positive", INT32_MAX, join({burst(1), space_words(0x8000, 0)}), "",
     {1, 44738560}, 1},
    {"largest space needs 32 unsigned bits", INT32_MAX, join({burst(1), space_words(0xFFFF, 0xFFFF)}), "",
     {1, 89477120}, 1},
    {"space word 1 counts 65535 ticks", 50000, join({burst(1), space_words(1, 0)}), "", {1, 1365}, 1},
    {"long space after word 1 at 32768 ends with gap 0", 50000,
     join({carrier(1263), burst(3), space_words(0x8000, 0)}), "Code at 38.74kHz: 0000 006B 0001 0000 0003 \n", {}, 0},
};

class StreamTest : public rx::ReceiveTest, public testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, DecodesRecords)
{
    const StreamCase& c = GetParam();
    displayMode = 1;
    gapSize = c.gapSize;
    StdoutCapture out;
    // The whole stream arrives in one packet, and afterwards every byte must be consumed, so Read
    // equals Write.
    decode_transfer(packet(c.stream));
    EXPECT_EQ(out.take(), c.console);
    EXPECT_EQ(held_durations(), c.durations);
    EXPECT_EQ(receiveRing.markCount, c.markCount);
    EXPECT_EQ(receiveRing.incomingBuffer_Read, receiveRing.incomingBuffer_Write);
}

// The same stream cut into packets of every size decodes to the same output:
// records split across packets wait in the ring until they are complete.
TEST_P(StreamTest, SameResultInPacketsOfAnySize)
{
    const StreamCase& c = GetParam();
    // Feeds packets of 1 to 12 bytes each. Builder and ring are reset per size so runs don't share
    // state.
    for (std::size_t chunk = 1; chunk <= 12; ++chunk) {
        SCOPED_TRACE(chunk);
        displayMode = 1;
        gapSize = c.gapSize;
        codeBuilder = CodeBuilder{{}, 0, 1263, {}};
        receiveRing = ReceiveRing{};
        StdoutCapture out;
        decode_stream(c.stream, chunk);
        EXPECT_EQ(out.take(), c.console);
        EXPECT_EQ(held_durations(), c.durations);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, StreamTest, testing::ValuesIn(streamCases), rx::CaseName());

TEST_F(Decoder, IncompleteRecordWaitsUntouchedForTheNextPacket)
{
    // Carrier (5 bytes) and burst (3 bytes) leave Read at 8. The first 3 of the space's 5 bytes
    // raise Write to 11, but Read stays at 8 until the rest arrives.
    decode_transfer(packet(join({carrier(1263), burst(342)})));
    Bytes space = space_us(9000);
    decode_transfer(packet(Bytes(space.begin(), space.begin() + 3)));  // identifier and two data bytes
    EXPECT_EQ(receiveRing.incomingBuffer_Read, 8);
    EXPECT_EQ(receiveRing.incomingBuffer_Write, 11);
    EXPECT_EQ(held_durations(), (std::vector<std::int32_t>{342}));
    decode_transfer(packet({}));  // an empty packet changes nothing
    EXPECT_EQ(receiveRing.incomingBuffer_Read, 8);
    StdoutCapture out;
    decode_transfer(packet(join({Bytes(space.begin() + 3, space.end()), burst(22), space_us(45000)})));
    EXPECT_EQ(out.take(), "Code at 38.74kHz (gap 45.0 ms): 0000 006B 0004 0000 0156 0156 0016 06AE \n");
}

// Records at the end of the ring: data past position 1023 is read from the
// spill copy of the ring's start.
struct WrapCase {
    // Ring position of the record's identifier, set as both Read and Write before the packet is
    // fed.
    int identifierAt;
    Bytes record;
    // Read after the record, wrapping past position 1023. A 5-byte space at 1020 ends at 1, at
    // 1023 it ends at 4, and at 1019 exactly at 0.
    int readAfter;
    std::vector<std::int32_t> durations;
};
void PrintTo(const WrapCase& c, std::ostream* os)
{
    *os << "identifier " << int(c.record[0]) << " at " << c.identifierAt;
}

class WrapTest : public rx::ReceiveTest, public testing::WithParamInterface<WrapCase> {};

TEST_P(WrapTest, RecordAcrossTheRingEnd)
{
    const WrapCase& c = GetParam();
    // INT32_MAX keeps any space in the builder instead of ending a code.
    gapSize = INT32_MAX;
    receiveRing.incomingBuffer_Read = c.identifierAt;
    receiveRing.incomingBuffer_Write = c.identifierAt;
    // Stale bytes at the ring start and in the spill area must not leak in.
    for (int i = 0; i < 8; ++i) {
        receiveRing.ring[std::size_t(i)] = 0xAA;
        // 0xAA fills the ring start and 0xBB the spill bytes past ringSize. The decoded value only
        // matches if the new bytes replace both.
        receiveRing.ring[std::size_t(ringSize + i)] = 0xBB;
    }
    StdoutCapture out;
    decode_transfer(packet(c.record));
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(receiveRing.incomingBuffer_Read, c.readAfter);
    EXPECT_EQ(receiveRing.incomingBuffer_Write, c.readAfter);
    EXPECT_EQ(held_durations(), c.durations);
}

INSTANTIATE_TEST_SUITE_P(
    Ring, WrapTest,
    testing::Values(WrapCase{1020, space_words(0x0102, 0x0304), 1, {int32_t((0x0102u * 65535u + 0x0304u) / 48)}},
                    WrapCase{1023, space_words(0x0102, 0x0304), 4, {int32_t((0x0102u * 65535u + 0x0304u) / 48)}},
                    WrapCase{1019, space_words(0x0102, 0x0304), 0, {int32_t((0x0102u * 65535u + 0x0304u) / 48)}},
                    WrapCase{1021, burst(0x1234), 0, {0x1234}}, WrapCase{1022, burst(0x1234), 1, {0x1234}},
                    WrapCase{1023, burst(0x1234), 2, {0x1234}}, WrapCase{1023, end_of_code(), 0, {}}));

TEST_F(Decoder, RecordSplitAcrossPacketsAtTheRingEnd)
{
    // The 21-byte code starts at 1018 and is fed in 7-byte packets, so a record crosses the ring
    // end inside a packet. Read ends at (1018 + 21) % 1024 = 15.
    receiveRing.incomingBuffer_Read = 1018;
    receiveRing.incomingBuffer_Write = 1018;
    Bytes code = join({carrier(1263), burst(342), space_us(9000), burst(22), space_us(45000)});
    StdoutCapture out;
    decode_stream(code, 7);
    EXPECT_EQ(out.take(), "Code at 38.74kHz (gap 45.0 ms): 0000 006B 0004 0000 0156 0156 0016 06AE \n");
    EXPECT_EQ(receiveRing.incomingBuffer_Read, (1018 + int(code.size())) % ringSize);
}

TEST_F(Decoder, ConsistentPacketPrintsNothingAndSetsMcuTop)
{
    StdoutCapture out;
    // A consistent transfer stores its MCU top (300) and prints no diagnostics.
    decode_transfer(packet(join({carrier(1263), burst(1)}), 300));
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(receiveRing.mcuTop, 300);
}

// expectingBytes 4 in every transfer; the transfer length varies around the
// consistent 4 + 6. Payload: a burst and an end record.
struct LengthCase {
    const char* name;
    Bytes transfer;
    std::string console;
    int written;  // payload bytes taken into the ring
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

// The cases show the layout: expectingBytes in bytes 1 and 2 (low byte first), MCU top in bytes 3
// and 4 (0x012C = 300), payload from byte 5 and one more byte at the end.
const Bytes payload4 = join({burst(0x41), end_of_code()});

// Any length other than expectingBytes + 6 prints the MCU top change and a hex dump; received is
// shown as length - 1. The payload taken is min(expectingBytes, length - 6), so the 9-byte
// transfer takes 3. Missing header bytes count as 0, so {0x81, 4, 0, 0x2C} gives top 44.
const LengthCase lengthCases[] = {
    {"consistent", {0x80, 4, 0, 0x2C, 1, 0x20, 0x41, 0, 0x24, 0xEE}, "Code at 38.74kHz: 0000 006B 0001 0000 0041 \n", 4},
    {"one byte longer", {0x80, 4, 0, 0x2C, 1, 0x20, 0x41, 0, 0x24, 0xEE, 0x99},
     "MCU top is now: 300 (a change of: 200)\n"
     "\nUSB received: 10, expectingBytes: 4. Hex data (headers: 128 4 0), incomingBuffer_Read: 0\n"
     "20@0\t41@1\t00@2\t24@3\tCode at 38.74kHz: 0000 006B 0001 0000 0041 \n",
     4},
    {"one byte shorter takes only what precedes the last byte", {0x80, 4, 0, 0x2C, 1, 0x20, 0x41, 0, 0x24},
     "MCU top is now: 300 (a change of: 200)\n"
     "\nUSB received: 8, expectingBytes: 4. Hex data (headers: 128 4 0), incomingBuffer_Read: 0\n"
     "20@0\t41@1\t00@2\t",
     3},
    {"header only", {0x81, 4, 0, 0x2C, 1},
     "MCU top is now: 300 (a change of: 200)\n"
     "\nUSB received: 4, expectingBytes: 4. Hex data (headers: 129 4 0), incomingBuffer_Read: 0\n",
     0},
    {"cut inside the MCU top", {0x81, 4, 0, 0x2C},
     "MCU top is now: 44 (a change of: -56)\n"
     "\nUSB received: 3, expectingBytes: 4. Hex data (headers: 129 4 0), incomingBuffer_Read: 0\n",
     0},
    {"cut inside expectingBytes", {0x82, 4},
     "MCU top is now: 0 (a change of: -100)\n"
     "\nUSB received: 1, expectingBytes: 4. Hex data (headers: 130 4 0), incomingBuffer_Read: 0\n",
     0},
};

class LengthTest : public rx::ReceiveTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(LengthTest, DiagnosticsAndPayload)
{
    const LengthCase& c = GetParam();
    displayMode = 1;
    // Sets the previous MCU top to 100, so the cases report changes such as 200 and -56.
    decode_transfer(packet({}, 100));  // consistent, sets the previous MCU top
    StdoutCapture out;
    decode_transfer(c.transfer);
    EXPECT_EQ(out.take(), c.console);
    EXPECT_EQ(receiveRing.incomingBuffer_Write, c.written);
}

INSTANTIATE_TEST_SUITE_P(Packets, LengthTest, testing::ValuesIn(lengthCases), rx::CaseName());

TEST_F(Decoder, OversizedExpectingBytesTakesOnlyTheDeliveredPayload)
{
    // A full 64-byte transfer whose header claims 200 payload bytes: 58 are there.
    // 19 bursts and the identifier of a 20th, which waits for its data.
    Bytes payload;
    for (int i = 0; i < 19; ++i)
        payload.insert(payload.end(), {0x20, std::uint8_t(i), 0});
    payload.push_back(0x20);
    Bytes transfer = packet(payload, 0, 200);
    // 64 bytes minus 6 leaves 58 payload bytes, though the header claims 200.
    ASSERT_EQ(transfer.size(), 64u);
    StdoutCapture out;
    decode_transfer(transfer);
    std::string expected = "\nUSB received: 63, expectingBytes: 200. Hex data (headers: 128 200 0), incomingBuffer_Read: 0\n";
    for (int i = 0; i < 58; ++i) {
        char item[16];
        std::snprintf(item, sizeof item, "%02x@%d\t", payload[std::size_t(i)], i);
        expected += item;
    }
    std::string got = out.take();
    EXPECT_EQ(got, "MCU top is now: 0 (a change of: 0)\n" + expected);
    EXPECT_EQ(receiveRing.incomingBuffer_Write, 58);
    // 19 bursts use 57 bytes, so Read stops at the 20th identifier while Write is at 58. The last
    // stored burst holds i = 18.
    EXPECT_EQ(receiveRing.incomingBuffer_Read, 57);
    EXPECT_EQ(codeBuilder.durationCount, 19);
    EXPECT_EQ(codeBuilder.durations[18], 18);
}

TEST_F(Decoder, EmptyPacketsWithNothingUnreadDecodeNothingAgain)
{
    // After a code is fully decoded, empty packets print nothing more and move neither Read nor
    // Write.
    Bytes code = join({carrier(1263), burst(342), space_us(9000), burst(22), space_us(45000)});
    StdoutCapture out;
    decode_transfer(packet(code));
    std::string once = out.take();
    ASSERT_FALSE(once.empty());
    out.resume();
    for (int i = 0; i < 3; ++i)
        decode_transfer(packet({}));
    EXPECT_EQ(out.take(), once);
    EXPECT_EQ(codeBuilder.durationCount, 0);
    EXPECT_EQ(receiveRing.incomingBuffer_Read, int(code.size()));
    EXPECT_EQ(receiveRing.incomingBuffer_Write, int(code.size()));
}

TEST_F(Decoder, NonPositiveReceivedDoesNothing)
{
    Bytes transfer = packet(join({carrier(1263), burst(1)}), 77, 99);
    StdoutCapture out;
    // With received 0 or negative, nothing is taken, not even the MCU top 77 carried by the
    // transfer.
    receive_decode(transfer.data(), 0);
    receive_decode(transfer.data(), -5);
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(receiveRing.mcuTop, 0);
    EXPECT_EQ(receiveRing.incomingBuffer_Write, 0);
}

// A transfer longer than the ring (the function takes any length) is stored in
// steps, so unread bytes are never overwritten.
TEST_F(Decoder, PayloadLongerThanTheRingKeepsEveryRecord)
{
    gapSize = INT32_MAX;
    // Starting at 1000, 3000 bytes of spaces pass through the ring, almost three times its size.
    // Read ends at 4000 % 1024 = 928 and all 600 durations arrive in order.
    receiveRing.incomingBuffer_Read = 1000;
    receiveRing.incomingBuffer_Write = 1000;
    Bytes stream;
    std::vector<std::int32_t> expected;
    for (int i = 0; i < 600; ++i) {
        Bytes s = space_us(1000 + i);
        stream.insert(stream.end(), s.begin(), s.end());
        expected.push_back(1000 + i);
    }
    StdoutCapture out;
    decode_transfer(packet(stream));
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(held_durations(), expected);
    EXPECT_EQ(receiveRing.incomingBuffer_Read, (1000 + 3000) % ringSize);
}

TEST_F(Decoder, DurationsPastTheListAreDroppedAndTheCodeStillEnds)
{
    // 600 burst/space pairs plus the tail's burst give 1201 durations. The final 40000 µs space
    // ends the code as the gap word: 40000 * 48 / 1263 = 1520 (05F0).
    Bytes stream = carrier(1263);
    for (int i = 0; i < 600; ++i) {
        Bytes pair = join({burst(22), space_us(560)});
        stream.insert(stream.end(), pair.begin(), pair.end());
    }
    Bytes tail = join({burst(22), space_us(40000)});
    stream.insert(stream.end(), tail.begin(), tail.end());
    StdoutCapture out;
    decode_stream(stream);
    std::string text = out.take();
    // 1201 durations arrive; the text holds 813 of them and the gap word.
    EXPECT_EQ(text.substr(0, 52), "Code at 38.74kHz (gap 40.0 ms): 0000 006B 032E 0000 ");
    // 32 prefix characters, 20 header characters, 814 five-character words and the newline; 032E
    // is 814.
    EXPECT_EQ(text.size(), 32 + 20 + 814 * 5 + 1);
    // The last two durations written are a 560 µs space, 560 * 48 / 1263 = 21 (0015), and a
    // 22-cycle burst (0016).
    EXPECT_EQ(text.substr(text.size() - 16), "0015 0016 05F0 \n");
    EXPECT_EQ(codeBuilder.durationCount, 0);
    // markCount is back to 0 as well once the code has ended.
    EXPECT_EQ(receiveRing.markCount, 0);
}

}  // namespace
