// emitter_map_test.cpp -- the emitter selection: hex masks, the per-device
// emitter words, the send to every slot with a selected emitter (closed and
// zero-count slots included) and the 64-byte chunking.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "transmit/emitter_map.h"
#include "transmit_rig.h"

namespace {

// The selected emitter numbers, read straight from the map's bytes.
std::vector<int> selected()
{
    std::vector<int> out;
    // Emitter n lives in byte (n - 1) / 8, bit (n - 1) % 8, so the 128 map bytes hold emitters 1
    // to 1024; emitter 9, for example, is bit 0 of byte 1.
    for (int n = 1; n <= 1024; ++n)
        if (EmitterMap[static_cast<std::size_t>((n - 1) / 8)] & (1u << ((n - 1) % 8)))
            out.push_back(n);
    return out;
}

void select_hex(const std::string& mask)
{
    // Clearing first matters because a hex mask only adds bits to what is already selected;
    // without it each case would carry the previous case's emitters.
    emitter_map_clear(0);
    emitter_map_set_hex(mask.data(), mask.size());
}

}  // namespace

TEST(EmitterMap, SetPlacesEmittersInTheirBitsAndIgnoresNumbersOutside)
{
    rig::fresh();
    emitter_map_set(1);
    emitter_map_set(8);
    emitter_map_set(9);
    emitter_map_set(1024);
    // Numbers below 1 or above 1024, down to the int limits, must leave the map untouched rather
    // than write outside its 128 bytes.
    for (int n : {0, -1, 1025, 2048, INT32_MIN, INT32_MAX})
        emitter_map_set(n);
    // Emitter 1 is bit 0 and emitter 8 bit 7 of byte 0, giving 0x81; emitter 9 starts byte 1, and
    // emitter 1024 is the top bit of the last byte.
    EXPECT_EQ(EmitterMap[0], 0x81);
    EXPECT_EQ(EmitterMap[1], 0x01);
    EXPECT_EQ(EmitterMap[127], 0x80);
    EXPECT_EQ(selected(), (std::vector<int>{1, 8, 9, 1024}));
    // Clearing with 0 empties every map byte; elsewhere a clear with 0xFF selects every emitter.
    emitter_map_clear(0);
    EXPECT_TRUE(selected().empty());
}

TEST(EmitterMap, HexMaskSelectsFromTheLastDigitUp)
{
    struct Case { std::string mask; std::vector<int> emitters; };
    // Each digit covers four emitters, the last digit emitters 1 to 4 with its low bit first: "5"
    // is binary 0101, emitters 1 and 3, and in "100" the third digit from the right covers
    // emitters 9 to 12. A '-' or 'x' reads as a zero digit.
    const Case cases[] = {
        {"5", {1, 3}},
        {"F0", {5, 6, 7, 8}},
        {"f0", {5, 6, 7, 8}},
        {"100", {9}},
        {"8000", {16}},
        {"1x1", {1, 9}},  // a non-digit keeps its place as a zero
        {"", {}},
        {"0", {}},
        {"-5", {1, 3}},
        // 256 digits reach emitter 1024 exactly.
        {"8" + std::string(255, '0'), {1024}},
        // Digits beyond the 256th from the right name nothing.
        {"F8" + std::string(254, '0') + "1", {1, 1024}},
    };
    for (const Case& k : cases) {
        select_hex(k.mask);
        EXPECT_EQ(selected(), k.emitters) << "mask of " << k.mask.size() << " digits: " << k.mask.substr(0, 8);
    }
    // 300 digits of F: exactly emitters 1 to 1024, the 44 leading digits lost.
    select_hex(std::string(300, 'F'));
    // Only the last 256 digits fit the 1024 bits, so 300 F digits select exactly every emitter.
    std::vector<int> all;
    for (int n = 1; n <= 1024; ++n)
        all.push_back(n);
    EXPECT_EQ(selected(), all);
}

TEST(EmitterMap, HexMaskDoesNotClearEarlierSelection)
{
    rig::fresh();
    emitter_map_set(20);
    // Emitter 20 survives because the mask is ORed into the map.
    emitter_map_set_hex("1", 1);
    EXPECT_EQ(selected(), (std::vector<int>{1, 20}));
}

TEST(EmitterMap, BitsTakeAnyRangeInsideTheMap)
{
    rig::fresh();
    for (int n : {5, 13, 20, 36, 993, 1024})
        emitter_map_set(n);
    // emitter_map_bits returns count bits from emitter first upward, emitter first in bit 0; a
    // range reaching past 1024, starting below 1, empty, negative or wider than 32 gives 0.
    struct Case { int first; int count; std::uint32_t word; };
    // Worked: from emitter 5, emitters 13, 20 and 36 land on bits 8, 15 and 31, so {5, 32} is
    // 0x80008101; from 1000, emitter 1024 is bit 24, 0x1000000, and widening to 26 would reach
    // 1025, so the whole word drops to 0.
    const Case cases[] = {
        {1, 16, 0x1010},          // emitters 5 and 13
        {5, 32, 0x80008101},      // five map bytes; bit 31 = emitter 36
        {4, 2, 0x2},
        {993, 32, 0x80000001},
        {1024, 1, 0x1},
        {1000, 25, 0x1000000},    // last emitter exactly 1024
        {1000, 26, 0},            // 1025 is outside: the whole range gives 0
        {1024, 2, 0},
        {0, 16, 0}, {-3, 8, 0}, {5, 0, 0}, {5, -1, 0},
        {5, 33, 0},               // wider than an emitter word
        {INT32_MAX, 32, 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(emitter_map_bits(k.first, k.count), k.word) << "first " << k.first << " count " << k.count;
}

// One send to all slots: counts per slot, the selection, and for each slot
// the word it receives (nothing when none).
struct SendCase {
    // counts holds one emitter count per slot, opened in that order.
    const char* name;
    std::vector<int> counts;
    std::vector<int> emitters;  // selected; {-1} = every map bit
    // One entry per slot: the emitter word its packet should carry, or nullopt where the slot must
    // receive no write at all.
    std::vector<std::optional<std::uint32_t>> words;
};

TEST(TransmitToAllDevices, EachSlotReceivesOnlyItsOwnRange)
{
    // With 33 slots of 32, slots 0 to 31 cover 1 to 1024 and slot 32 would start at 1025, outside
    // the map, so it gets nothing even with every bit set; slot 31 covers 993 to 1024, putting 993
    // in bit 0 and 1024 in bit 31.
    std::vector<int> thirtyThree(33, 32);
    std::vector<std::optional<std::uint32_t>> allButLast(32, 0xFFFFFFFFu);
    allButLast.push_back(std::nullopt);
    std::vector<std::optional<std::uint32_t>> only31(33, std::nullopt);
    only31[31] = 0x80000001u;

    // Slots take consecutive ranges in order: with counts {7, 7} slot 1 starts at emitter 8, so
    // mask FF gives it 0x1; with {8, 0, 8} the empty slot takes no numbers and slot 2 starts at 9.
    const SendCase cases[] = {
        {"two of 16, emitter 17", {16, 16}, {17}, {std::nullopt, 0x1}},
        {"two of 7, mask FF", {7, 7}, {1, 2, 3, 4, 5, 6, 7, 8}, {0x7F, 0x1}},
        {"three of 10, emitters 11 and 20", {10, 10, 10}, {11, 20}, {std::nullopt, 0x201, std::nullopt}},
        {"32 emitters starting at 5", {4, 32}, {5, 13, 20, 36}, {std::nullopt, 0x80008101}},
        {"33 of 32, everything selected", thirtyThree, {-1}, allButLast},
        {"33 of 32, 993 and 1024", thirtyThree, {993, 1024}, only31},
        {"zero-count slot takes no numbers", {8, 0, 8}, {1, 9}, {0x1, std::nullopt, 0x1}},
        {"empty map", {16, 16}, {}, {std::nullopt, std::nullopt}},
    };
    for (const SendCase& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<fakeusb::FakeDevice*> devices = rig::open_slots(k.counts);
        // The map is global and outlives each case, so it is reset before selecting.
        emitter_map_clear(0);
        if (k.emitters == std::vector<int>{-1})
            emitter_map_clear(0xFF);
        for (int n : k.emitters)
            emitter_map_set(n);

        // Bytes from 4 on carry their index so any change to the payload shows; bytes 0 to 3 stay
        // zero because the send writes the slot's emitter word there.
        std::vector<std::uint8_t> packet(20);
        for (std::size_t i = 4; i < packet.size(); ++i)
            packet[i] = static_cast<std::uint8_t>(i);
        rig::capture();
        transmit_to_all_devices(packet.data(), static_cast<std::int32_t>(packet.size()));
        EXPECT_EQ(rig::captured(), "");

        for (std::size_t i = 0; i < devices.size(); ++i) {
            std::vector<std::vector<std::uint8_t>> got = rig::packets(*devices[i]);
            if (!k.words[i]) {
                EXPECT_TRUE(got.empty()) << "slot " << i;
                continue;
            }
            ASSERT_EQ(got.size(), 1u) << "slot " << i;
            // The expected packet is the original with its first four bytes replaced by the slot's
            // word, low byte first.
            std::vector<std::uint8_t> expected = packet;
            expected[0] = static_cast<std::uint8_t>(*k.words[i]);
            expected[1] = static_cast<std::uint8_t>(*k.words[i] >> 8);
            expected[2] = static_cast<std::uint8_t>(*k.words[i] >> 16);
            expected[3] = static_cast<std::uint8_t>(*k.words[i] >> 24);
            EXPECT_EQ(got[0], expected) << "slot " << i;
        }
    }
}

TEST(TransmitToAllDevices, ClosedSlotIsSkippedAndKeepsItsNumbers)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({8, 8, 8});
    // What closing does to a slot: the device is released and its handle gone.
    usb_release_interface(deviceHandles[1], 0);
    usb_close(deviceHandles[1]);
    deviceHandles[1] = nullptr;
    emitter_map_clear(0xFF);
    std::vector<std::uint8_t> packet(12, 0);
    transmit_to_all_devices(packet.data(), 12);

    ASSERT_EQ(rig::packets(*devices[0]).size(), 1u);
    // Slot 0 holds 8 emitters, so with every bit selected its word is 0xFF.
    EXPECT_EQ(rig::word_of(rig::packets(*devices[0])[0]), 0xFFu);
    EXPECT_TRUE(devices[1]->writes.empty());
    for (const std::string& call : fakeusb::calls)
        EXPECT_NE(call, "write 1/2 2");
    // Slot 2 still owns emitters 17 to 24.
    ASSERT_EQ(rig::packets(*devices[2]).size(), 1u);
    EXPECT_EQ(rig::word_of(rig::packets(*devices[2])[0]), 0xFFu);

    emitter_map_clear(0);
    // Emitter 17 is bit 0 of slot 2 because the closed slot 1 still counts its 8 emitters, 9 to
    // 16.
    emitter_map_set(17);
    transmit_to_all_devices(packet.data(), 12);
    ASSERT_EQ(rig::packets(*devices[2]).size(), 2u);
    EXPECT_EQ(rig::word_of(rig::packets(*devices[2])[1]), 0x1u);
    // Slot 0 gets no second packet since none of its emitters is selected.
    EXPECT_EQ(rig::packets(*devices[0]).size(), 1u);
}

TEST(TransmitToAllDevices, NoSlotsMeansNoTransfer)
{
    rig::fresh();
    fakeusb::FakeDevice& d = fakeusb::add_device(1, 1);
    deviceHandles[0] = usb_open(&d.dev);
    emitterCounts[0] = 16;
    // The send walks only deviceCount slots, so an open handle beyond that count receives nothing.
    deviceCount = 0;  // opened, but not by the initial scan
    emitter_map_clear(0xFF);
    std::vector<std::uint8_t> packet(12, 0);
    rig::capture();
    transmit_to_all_devices(packet.data(), 12);
    EXPECT_EQ(device_bulk_send(packet.data(), 12, 0), 0);
    EXPECT_EQ(rig::captured(), "");
    EXPECT_TRUE(d.writes.empty());
}

TEST(DeviceBulkSend, ChunksOfAtMost64Bytes)
{
    struct Case { int length; std::vector<std::size_t> chunkSizes; };
    // Lengths are cut into 64-byte chunks with the remainder last, e.g. 140 = 64 + 64 + 12.
    const Case cases[] = {
        {12, {12}}, {63, {63}}, {64, {64}}, {65, {64, 1}}, {128, {64, 64}}, {140, {64, 64, 12}},
    };
    for (const Case& k : cases) {
        std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
        std::vector<std::uint8_t> packet(static_cast<std::size_t>(k.length));
        for (std::size_t i = 0; i < packet.size(); ++i)
            packet[i] = static_cast<std::uint8_t>(i * 7);
        // The return value is the last chunk's result, here its size, e.g. 12 for 140 bytes.
        EXPECT_EQ(device_bulk_send(packet.data(), k.length, 0), static_cast<int>(k.chunkSizes.back()));
        std::vector<std::vector<std::uint8_t>> got = rig::chunks(*devices[0]);
        ASSERT_EQ(got.size(), k.chunkSizes.size()) << "length " << k.length;
        std::vector<std::uint8_t> joined;
        for (std::size_t c = 0; c < got.size(); ++c) {
            EXPECT_EQ(got[c].size(), k.chunkSizes[c]);
            joined.insert(joined.end(), got[c].begin(), got[c].end());
        }
        // Joining the chunks in order must give back the packet unchanged, so nothing is reordered
        // or dropped.
        EXPECT_EQ(joined, packet);
    }
}

TEST(DeviceBulkSend, EveryChunkIsAttemptedAndTheLastResultReturned)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    std::vector<std::uint8_t> packet(140, 0x5A);

    // Each entry is the fake's result for one write in turn; the two failures do not stop the
    // third chunk, and the call returns 12, the last chunk's result.
    devices[0]->writeResults = {-EIO, -EIO, 0};
    rig::capture();
    EXPECT_EQ(device_bulk_send(packet.data(), 140, 0), 12);
    EXPECT_EQ(devices[0]->writes.size(), 3u);

    devices[0]->writeResults = {0, 0, -ETIMEDOUT};
    EXPECT_EQ(device_bulk_send(packet.data(), 140, 0), -ETIMEDOUT);
    // Writes accumulate on the fake: three from the first call plus three from this one.
    EXPECT_EQ(devices[0]->writes.size(), 6u);
    // This path reports nothing.
    EXPECT_EQ(rig::captured(), "");
}

TEST(DeviceBulkSend, SlotsOutsideTheScanSendNothing)
{
    std::vector<fakeusb::FakeDevice*> devices = rig::open_slots({16});
    std::vector<std::uint8_t> packet(12, 0);
    // Only slot 0 was opened, so slot 1, a negative slot and slot 200 all return 0 without
    // writing.
    EXPECT_EQ(device_bulk_send(packet.data(), 12, 1), 0);
    EXPECT_EQ(device_bulk_send(packet.data(), 12, -1), 0);
    EXPECT_EQ(device_bulk_send(packet.data(), 12, 200), 0);
    EXPECT_TRUE(devices[0]->writes.empty());
}
