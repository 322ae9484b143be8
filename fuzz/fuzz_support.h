// fuzz_support.h -- what every fuzz target shares: standard output that
// formats every message but throws it away without a system call.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>

namespace fuzz {

inline ssize_t discard(void*, const char*, std::size_t size) { return static_cast<ssize_t>(size); }

// The library's messages (printf, flushed at once) still run through
// vfprintf, but a flush costs no write: targets that print per byte stay fast.
// With QB_FUZZ_SHOW set (replaying one input by hand) they are shown.
inline void discard_stdout()
{
    if (std::getenv("QB_FUZZ_SHOW") != nullptr)
        return;
    std::fflush(stdout);
    cookie_io_functions_t io{nullptr, discard, nullptr, nullptr};
    std::FILE* sink = ::fopencookie(nullptr, "w", io);
    if (sink == nullptr)
        std::abort();
    stdout = sink;
}

}  // namespace fuzz
