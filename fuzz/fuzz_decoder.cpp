// fuzz_decoder.cpp -- the receive stream decoder fed sequences of packets of
// 1 to 64 bytes, as the device's endpoint 0x83 delivers them. Finished codes
// go to the console (display mode) or nowhere (quiet mode); never to a file.
//
// Input: one settings byte (bit 0: display mode, else quiet; bits 1-2: the
// gap size; bit 3: split test), then packets, each a length byte
// (1 + value % 64 bytes follow; fewer at the end of the input) and its bytes.
// A packet is handed over as it is; in a split test its bytes (at most 58)
// are the payload of a well-formed packet instead, and the same payload is
// decoded a second time in full 58-byte packets: where a stream is cut must
// change nothing that is printed or kept.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "net/server.h"
#include "receive/code_builder.h"
#include "receive/decoder.h"
#include "settings/settings.h"

namespace {

constexpr std::size_t maxPacket = 64;
constexpr std::size_t headerBytes = 5;
constexpr std::size_t maxPayload = maxPacket - headerBytes - 1;  // 58, behind the header, before the trailer
constexpr std::int32_t gapSizes[] = {50000, 1000, 200000, INT32_MAX};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_decoder: %s\n", what);
    std::abort();
}

// Fields that every later packet relies on; a broken one is a defect even
// when nothing has crashed yet.
void check_state()
{
    if (receiveRing.incomingBuffer_Write < 0 || receiveRing.incomingBuffer_Write >= ringSize ||
        receiveRing.incomingBuffer_Read < 0 || receiveRing.incomingBuffer_Read >= ringSize ||
        receiveRing.markCount < 0 || codeBuilder.durationCount < 0 || codeBuilder.durationCount > maxDurations) {
        std::fprintf(stderr, "write %d read %d marks %d durations %d\n", receiveRing.incomingBuffer_Write,
                     receiveRing.incomingBuffer_Read, receiveRing.markCount, codeBuilder.durationCount);
        fail("decoder state out of range");
    }
}

// The state of a freshly started recorder.
void fresh()
{
    receiveRing = ReceiveRing{};
    codeBuilder = CodeBuilder{{}, 0, 1263, {}};
    fuzz::reset_output_hash();
}

// Hands one transfer over from a heap block of exactly its size, so that
// any read past it is caught.
void decode(const std::uint8_t* bytes, std::size_t length)
{
    auto packet = std::make_unique<std::uint8_t[]>(length);
    std::memcpy(packet.get(), bytes, length);
    receive_decode(packet.get(), static_cast<int>(length) - 1);
    check_state();
}

// A well-formed transfer around payload: header byte, payload size, MCU top 0,
// the payload, a trailer byte.
void decode_payload(const std::uint8_t* payload, std::size_t length)
{
    std::vector<std::uint8_t> transfer = {0x80, static_cast<std::uint8_t>(length), 0, 0, 0};
    transfer.insert(transfer.end(), payload, payload + length);
    transfer.push_back(0xEE);
    decode(transfer.data(), transfer.size());
}

// What decoding leaves behind that a later packet or the user sees.
struct Outcome {
    std::uint64_t output;
    std::vector<std::int32_t> durations;
    std::int32_t carrierPeriod;
    std::int32_t markCount;
    std::int32_t unread;

    bool operator==(const Outcome&) const = default;
};

Outcome outcome()
{
    int unread = receiveRing.incomingBuffer_Write - receiveRing.incomingBuffer_Read;
    return Outcome{fuzz::outputHash,
                   {codeBuilder.durations.begin(), codeBuilder.durations.begin() + codeBuilder.durationCount},
                   codeBuilder.carrierPeriod, receiveRing.markCount, unread < 0 ? unread + ringSize : unread};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::discard_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    fresh();
    recordClientCount = 0;
    displayMode = (data[0] & 1) != 0 ? 1 : 0;
    quietMode = displayMode ? 0 : 1;
    gapSize = gapSizes[(data[0] >> 1) & 3];
    bool splitTest = (data[0] & 8) != 0;

    std::vector<std::uint8_t> stream;  // every payload of a split test, in order
    std::size_t at = 1;
    while (at < size) {
        std::size_t length = 1 + data[at++] % maxPacket;
        if (length > size - at)
            length = size - at;
        if (length == 0)
            break;
        if (splitTest) {
            std::size_t payload = length < maxPayload ? length : maxPayload;
            decode_payload(data + at, payload);
            stream.insert(stream.end(), data + at, data + at + payload);
        } else {
            decode(data + at, length);
        }
        at += length;
    }
    if (!splitTest)
        return 0;

    Outcome cut = outcome();
    fresh();
    for (std::size_t from = 0; from < stream.size(); from += maxPayload)
        decode_payload(stream.data() + from, std::min(maxPayload, stream.size() - from));
    if (!(outcome() == cut))
        fail("the same stream in other packets decodes differently");
    return 0;
}
