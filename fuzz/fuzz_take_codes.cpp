// fuzz_take_codes.cpp -- the recorder's splitting of the daemon's code
// stream into NUL-terminated codes, receive by receive, as network recording
// does it. Codes go to the console (display mode) or nowhere (quiet mode).
//
// Input: two bytes of settings (bit 0 of the first: display mode, else quiet;
// the buffer's capacity is 1 + (first >> 1 | second << 7) % 4096 bytes), then
// receives: a length byte (1 + value bytes follow, fewer at the end of the
// input) and the received bytes, read in as many reads as the buffer's room
// needs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "recorder.h"
#include "settings/settings.h"

namespace {

[[noreturn]] void fail(const char* what, int value)
{
    std::fprintf(stderr, "take_received_codes: %s (%d)\n", what, value);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::discard_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    displayMode = (data[0] & 1) != 0 ? 1 : 0;
    quietMode = displayMode ? 0 : 1;
    int capacity = 1 + ((data[0] >> 1) | data[1] << 7) % 4096;
    // Exactly the capacity: the function must stay inside it.
    auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(capacity));
    int fill = 0;

    // Like a stream socket, a read takes what fits and leaves the rest of
    // the received bytes for the next read.
    std::size_t at = 2;
    std::size_t waiting = 0;  // bytes of the current receive not yet read
    while (at < size) {
        if (waiting == 0) {
            waiting = 1 + static_cast<std::size_t>(data[at++]);
            if (waiting > size - at)
                waiting = size - at;
            if (waiting == 0)
                break;
        }
        std::size_t want = waiting;
        if (want > static_cast<std::size_t>(capacity - fill))
            want = static_cast<std::size_t>(capacity - fill);
        std::memcpy(buffer.get() + fill, data + at, want);
        at += want;
        waiting -= want;
        int tail = take_received_codes(buffer.get(), fill + static_cast<int>(want), capacity);
        // The next read needs room, and the kept tail is one unfinished code.
        if (tail < 0 || tail >= capacity)
            fail("tail out of range", tail);
        if (std::memchr(buffer.get(), '\0', static_cast<std::size_t>(tail)) != nullptr)
            fail("kept tail holds a finished code", tail);
        fill = tail;
    }
    return 0;
}
