// fuzz_pronto.cpp -- the Pronto encoder fed arbitrary code texts. The view
// covers exactly the input bytes (libFuzzer hands them over in a heap block
// of their size), so any read past the text is caught.
//
// Input: the code text, every byte of it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "transmit/pronto.h"

namespace {

std::uint32_t field16(const TransmitBlock& block, std::size_t at)
{
    return static_cast<std::uint32_t>(block.data[at]) | static_cast<std::uint32_t>(block.data[at + 1]) << 8;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "pronto_encode: %s\n", what);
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
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Odd sizes take the code-file announcement, even ones the inline one.
    std::optional<TransmitBlock> block = pronto_encode(text, (size & 1) != 0 ? "code.txt" : nullptr);
    if (!block)
        return 0;
    // The packet must agree with itself: header, count and length.
    if (block->length < 12 || block->data.size() != static_cast<std::size_t>(block->length))
        fail("block length and data size disagree");
    if (field16(*block, 4) != 0xFFFF)
        fail("header word is not FFFF");
    if (12 + 2 * field16(*block, 6) != static_cast<std::uint32_t>(block->length))
        fail("signal count does not match the length");
    return 0;
}
