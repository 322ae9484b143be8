// decoder.cpp -- the receive stream decoder: copies each packet's payload into
// the process-wide ring and turns every complete record into a carrier, burst,
// space or end of code for the code builder. Incomplete records wait in the ring.
#include "receive/decoder.h"

#include "platform/console.h"
#include "receive/code_builder.h"
#include "settings/settings.h"

ReceiveRing receiveRing{};

namespace {

constexpr int headerBytes = 5;          // header byte, expectingBytes, MCU top
constexpr int trailerBytes = 1;         // one byte after the payload, never read
constexpr int ticksPerMicrosecond = 48; // the device counts a 48 MHz clock
constexpr std::uint32_t spaceHighUnit = 65535;   // the device's unit for word 1, not 65536
constexpr std::int32_t noRepeatMicroseconds = 174999;  // longer spaces end a code with gap 0

enum class RecordKind : std::uint8_t { unknown, carrier, burst, space, interval, end };

struct RecordType {
    RecordKind kind;
    std::uint8_t dataBytes;  // bytes after the identifier
};

// Record identifiers 0x1F to 0x24; every other byte is an unknown one-byte record.
constexpr std::uint8_t firstIdentifier = 0x1F;
constexpr RecordType knownRecords[] = {
    {RecordKind::carrier, 4},   // 0x1F: word 1 carrier period in ticks, word 2 unused
    {RecordKind::burst, 2},     // 0x20: word 1 burst length in carrier cycles
    {RecordKind::space, 4},     // 0x21: word 1 * 65535 + word 2 ticks
    {RecordKind::interval, 4},  // 0x22: same encoding, skipped
    {RecordKind::interval, 4},  // 0x23: same encoding, skipped
    {RecordKind::end, 0},       // 0x24: end of a code
};
constexpr int knownRecordCount = static_cast<int>(sizeof knownRecords / sizeof knownRecords[0]);

RecordType record_type(std::uint8_t identifier)
{
    int index = identifier - firstIdentifier;
    if (index < 0 || index >= knownRecordCount)
        return {RecordKind::unknown, 0};
    return knownRecords[index];
}

// The spill area must hold a copy of the identifier and data of the longest record.
static_assert(ringSpill >= 5);

int wrap(int position) { return position >= ringSize ? position - ringSize : position; }

// Equal positions mean that nothing is unread; the ring therefore never holds
// more than ringSize - 1 unread bytes (receive_decode stores in steps to keep it so).
int unread_bytes()
{
    int unread = receiveRing.incomingBuffer_Write - receiveRing.incomingBuffer_Read;
    return unread >= 0 ? unread : unread + ringSize;
}

std::uint32_t word_at(const std::uint8_t* data)
{
    return static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8);
}

void act_on(RecordKind kind, const std::uint8_t* data)
{
    switch (kind) {
    case RecordKind::carrier:
        codeBuilder.carrierPeriod = static_cast<std::int32_t>(word_at(data));
        break;
    case RecordKind::burst:
        code_append(static_cast<std::int32_t>(word_at(data)));
        // Saturates rather than wrap in an endless code without a space.
        if (receiveRing.markCount < INT32_MAX)
            ++receiveRing.markCount;
        break;
    case RecordKind::space: {
        // At most 65535 * 65535 + 65535 ticks, which needs 32 unsigned bits.
        std::uint64_t ticks = std::uint64_t{word_at(data)} * spaceHighUnit + word_at(data + 2);
        auto microseconds = static_cast<std::int32_t>(ticks / ticksPerMicrosecond);
        if (microseconds < gapSize / 2) {
            code_append(microseconds);
            break;
        }
        // An idle space with no burst since the last code finishes nothing.
        if (receiveRing.markCount > 0)
            code_finish(microseconds > noRepeatMicroseconds ? 0 : microseconds);
        receiveRing.markCount = 0;
        break;
    }
    case RecordKind::end:
        if (receiveRing.markCount > 0)
            code_finish(0);
        receiveRing.markCount = 0;
        break;
    case RecordKind::interval:
    case RecordKind::unknown:
        break;
    }
}

// Decodes every complete record between the read and the write position.
void parse_ring()
{
    std::uint8_t* ring = receiveRing.ring.data();
    int unread = unread_bytes();
    while (unread > 0) {
        int position = receiveRing.incomingBuffer_Read;
        std::uint8_t identifier = ring[position];
        RecordType type = record_type(identifier);
        if (type.kind == RecordKind::unknown)
            say("Unknown struct identifier: %02x at %d\n", identifier, position);
        int size = type.dataBytes;
        if (unread < size + 1)
            return;  // incomplete: stays for the next packet
        // Data that runs past the end continues in the spill area.
        if (position + size >= ringSize)
            for (int i = 0; i <= size; ++i)
                ring[ringSize + i] = ring[i];
        int dataPosition = wrap(position + 1);
        act_on(type.kind, ring + dataPosition);
        receiveRing.incomingBuffer_Read = wrap(dataPosition + size);
        unread -= size + 1;
    }
}

}  // namespace

int receive_decode(const std::uint8_t* packet, int received)
{
    if (received <= 0 || packet == nullptr)
        return 0;
    // The transfer is bytes 0 to received; header bytes beyond it count as 0.
    auto byte_at = [&](int i) -> std::uint32_t { return i <= received ? packet[i] : 0; };
    int expectingBytes = static_cast<int>(byte_at(1) | (byte_at(2) << 8));
    auto newMcuTop = static_cast<std::uint16_t>(byte_at(3) | (byte_at(4) << 8));
    bool consistent = received == expectingBytes + headerBytes;

    if (!consistent)
        say("MCU top is now: %d (a change of: %d)\n", newMcuTop, newMcuTop - receiveRing.mcuTop);
    receiveRing.mcuTop = newMcuTop;
    if (!consistent)
        say("\nUSB received: %d, expectingBytes: %d. Hex data (headers: %u %u %u), incomingBuffer_Read: %d\n",
            received, expectingBytes, byte_at(0), byte_at(1), byte_at(2), receiveRing.incomingBuffer_Read);

    // Only the delivered payload is taken: never the trailer, never past the transfer.
    int payloadBytes = expectingBytes;
    // received + 1 transfer bytes less header and trailer (written so that
    // the largest int cannot overflow).
    static_assert(trailerBytes == 1);
    int delivered = received - headerBytes;
    if (payloadBytes > delivered)
        payloadBytes = delivered > 0 ? delivered : 0;

    // Stored in steps that leave the ring at most full minus one, decoding
    // after each, so unread bytes are never overwritten whatever the length.
    int stored = 0;
    while (stored < payloadBytes) {
        int room = ringSize - 1 - unread_bytes();
        int step = payloadBytes - stored < room ? payloadBytes - stored : room;
        if (step <= 0)
            break;  // cannot happen: parsing leaves at most one partial record
        for (int i = 0; i < step; ++i) {
            std::uint8_t value = packet[headerBytes + stored + i];
            if (!consistent)
                say("%02x@%d\t", value, receiveRing.incomingBuffer_Write);
            receiveRing.ring[static_cast<std::size_t>(receiveRing.incomingBuffer_Write)] = value;
            receiveRing.incomingBuffer_Write = wrap(receiveRing.incomingBuffer_Write + 1);
        }
        stored += step;
        parse_ring();
    }
    return 0;
}
