// console.cpp -- console key test, character read, sleep and flushed output
// on POSIX terminals and pipes.
#include "platform/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <unistd.h>

void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

bool console_key_waiting()
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // A timeout of 0 makes poll return at once; hang-up and error count too, so a closed console
    // ends the caller's loop.
    int r = ::poll(&p, 1, 0);
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int console_read_char()
{
    unsigned char c = 0;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        // An interrupted read is retried; end of input (0) and any other error give -1.
        if (n < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

void sleep_ms(int ms)
{
    if (ms <= 0)
        return;
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the time still left in t, so a signal only resumes the rest; 1500 ms starts
    // as 1 s and 500000000 ns.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
