// fuzz_decoder.cpp -- the receive stream decoder fed sequences of packets of
// 1 to 64 bytes, as the device's endpoint 0x83 delivers them. Finished codes
// go to the console (display mode) or nowhere (quiet mode); never to a file.
//
// Input: one settings byte (bit 0: display mode, else quiet; bits 1-2: the
// gap size), then packets, each a length byte (1 + value % 64 bytes follow;
// fewer at the end of the input) and its bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "net/server.h"
#include "receive/code_builder.h"
#include "receive/decoder.h"
#include "settings/settings.h"

namespace {

constexpr std::size_t maxPacket = 64;
constexpr std::int32_t gapSizes[] = {50000, 1000, 200000, INT32_MAX};

// Fields that every later packet relies on; a broken one is a defect even
// when nothing has crashed yet.
void check_state()
{
    if (receiveRing.incomingBuffer_Write < 0 || receiveRing.incomingBuffer_Write >= ringSize ||
        receiveRing.incomingBuffer_Read < 0 || receiveRing.incomingBuffer_Read >= ringSize ||
        receiveRing.markCount < 0 || codeBuilder.durationCount < 0 || codeBuilder.durationCount > maxDurations) {
        std::fprintf(stderr, "decoder state out of range: write %d read %d marks %d durations %d\n",
                     receiveRing.incomingBuffer_Write, receiveRing.incomingBuffer_Read, receiveRing.markCount,
                     codeBuilder.durationCount);
        std::abort();
    }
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
    // Each input starts from the state of a freshly started recorder.
    receiveRing = ReceiveRing{};
    codeBuilder = CodeBuilder{{}, 0, 1263, {}};
    recordClientCount = 0;
    displayMode = (data[0] & 1) != 0 ? 1 : 0;
    quietMode = displayMode ? 0 : 1;
    gapSize = gapSizes[(data[0] >> 1) & 3];

    std::size_t at = 1;
    while (at < size) {
        std::size_t length = 1 + data[at++] % maxPacket;
        if (length > size - at)
            length = size - at;
        if (length == 0)
            break;
        // A heap block of exactly the transfer's size: any read past it is caught.
        auto packet = std::make_unique<std::uint8_t[]>(length);
        std::memcpy(packet.get(), data + at, length);
        at += length;
        receive_decode(packet.get(), static_cast<int>(length) - 1);
        check_state();
    }
    return 0;
}
