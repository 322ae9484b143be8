// network_record.cpp -- shows and saves the codes that quillbeamd streams to
// the recorder, until the user presses a key. Waits on the connection and the
// console together, so a key is answered at once even while no code comes.
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <unistd.h>

#include "net/client.h"
#include "platform/console.h"
#include "receive/code_builder.h"
#include "recorder.h"
#include "settings/settings.h"

namespace {

constexpr int receiveSize = 16384;

// Received bytes not yet shown: complete codes are taken out at once, an
// unfinished code waits here for the rest of it. Kept across recordings, so
// codes that arrive between two buttons are shown by the next one.
std::array<char, receiveSize + 1> pending;
int pendingFill = 0;
bool connectionClosed = false;

// One receive into the free part of pending. Returns false once the daemon
// has closed the connection (said once).
bool receive_once()
{
    int n = tcp_read(pending.data() + pendingFill, receiveSize - pendingFill);
    if (n > 0) {
        pendingFill = take_received_codes(pending.data(), pendingFill + n, receiveSize);
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    connectionClosed = true;
    say("Connection to quillbeamd closed.\n");
    return false;
}

bool socket_ready(int timeoutMs)
{
    pollfd p{tcpSocket, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

void drain_key()
{
    console_read_char();
    while (console_key_waiting())
        if (console_read_char() < 0)
            break;
}

}  // namespace

int take_received_codes(char* buffer, int fill, int capacity)
{
    int start = 0;
    for (int i = 0; i < fill; ++i) {
        if (buffer[i] != '\0')
            continue;
        if (i > start)
            code_output(std::string_view(buffer + start, static_cast<std::size_t>(i - start)), 0);
        start = i + 1;
    }
    if (start > 0) {
        std::memmove(buffer, buffer + start, static_cast<std::size_t>(fill - start));
        fill -= start;
    }
    // A code never comes near the buffer's size; a tail that fills it without
    // a NUL is not a code and would block every later one.
    return fill >= capacity ? 0 : fill;
}

void network_record()
{
    if (displayMode)
        say("IR codes from network Quillbeam (press <enter> or <Ctrl+C> to quit:\n");
    else
        say("Press <enter> to accept code\n");

    for (;;) {
        std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {connectionClosed ? -1 : tcpSocket, POLLIN, 0}}};
        int r = ::poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            receive_once();
        if (fds[0].revents != 0) {
            // Codes already waiting are shown before the recording ends.
            while (!connectionClosed && socket_ready(0) && receive_once()) {
            }
            drain_key();
            return;
        }
    }
}
