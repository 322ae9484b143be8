// fuzz_support.h -- what every fuzz target shares: standard output that
// formats every message but, instead of writing it, folds it into a hash
// that a target can compare between two runs of the same input.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>
#include <unistd.h>

namespace fuzz {

// FNV-1a of everything printed since the last reset.
inline std::uint64_t outputHash = 0xcbf29ce484222325ull;
// The real standard output when QB_FUZZ_SHOW is set (replaying one input by
// hand), else null: messages are then shown as well.
inline std::FILE* shown = nullptr;

inline void reset_output_hash() { outputHash = 0xcbf29ce484222325ull; }

inline ssize_t take_output(void*, const char* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        outputHash = (outputHash ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ull;
    if (shown != nullptr) {
        std::fwrite(bytes, 1, size, shown);
        std::fflush(shown);
    }
    return static_cast<ssize_t>(size);
}

// The library's messages (printf, flushed at once) still run through
// vfprintf, but a flush costs no write: targets that print per byte stay fast.
inline void discard_stdout()
{
    std::fflush(stdout);
    if (std::getenv("QB_FUZZ_SHOW") != nullptr)
        shown = ::fdopen(::dup(STDOUT_FILENO), "w");
    cookie_io_functions_t io{nullptr, take_output, nullptr, nullptr};
    std::FILE* sink = ::fopencookie(nullptr, "w", io);
    if (sink == nullptr)
        std::abort();
    stdout = sink;
}

}  // namespace fuzz
