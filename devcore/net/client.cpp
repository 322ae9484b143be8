// client.cpp -- the recorder's one blocking TCP connection to quillbeamd:
// name lookup and connect (fatal on failure), whole-buffer sends, single
// receives, close.
#include "net/client.h"

#include "net/server.h"
#include "platform/console.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Holds the recorder's single blocking connection to the daemon in one shared socket. tcp_connect
// must run first. It exits with status -1 on a long or unknown host, a socket error or a refused
// connection. tcp_read and tcp_write return -1 while no socket is open, and tcp_close returns to
// that state.
int tcpSocket = -1;  // the connection to the daemon; -1 when none

int tcp_connect(const char* host)
{
    if (host == nullptr)
        host = "";
    // The bound stops the scan one past the limit, so a 160-character name measures 160 and exits.
    std::size_t hostLength = ::strnlen(host, maxHostName + 1);
    if (hostLength > static_cast<std::size_t>(maxHostName)) {
        say("Host name too long (more than %d characters).\n", maxHostName);
        std::exit(-1);
    }

    tcpSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (tcpSocket < 0) {
        say("Could not create socket\n");
        std::exit(-1);
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(serverPort);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // An empty host counts as not found. The address-length check ensures the cast below reads a
    // whole sockaddr_in.
    if (hostLength == 0 || ::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr ||
        found->ai_addr == nullptr || found->ai_addrlen < sizeof(sockaddr_in)) {
        say("Unable to find host %s.\n", host);
        std::exit(-1);
    }
    // Only the first result is used. The port stays the one set above, since no service was given
    // to getaddrinfo.
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);

    say("Connecting to quillbeamd at %s... ", host);
    if (::connect(tcpSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        say("Could not connect to server.\n");
        std::exit(-1);
    }
    say("Connected.\n");
    return 1;
}

int tcp_read(char* buffer, int size)
{
    // A receive of 0 bytes would read as the daemon's close.
    if (tcpSocket < 0 || buffer == nullptr || size <= 0)
        return -1;
    return static_cast<int>(::recv(tcpSocket, buffer, static_cast<std::size_t>(size), 0));
}

int tcp_write(const char* data, int length)
{
    if (tcpSocket < 0 || (data == nullptr && length > 0))
        return -1;
    int sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        ssize_t n = ::send(tcpSocket, data + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A send of 0 bytes is taken as failure so the loop cannot spin. Bytes already sent are
        // not reported.
        if (n <= 0)
            return -1;
        sent += static_cast<int>(n);
    }
    return sent;
}

void tcp_close()
{
    if (tcpSocket < 0)
        return;
    ::close(tcpSocket);
    // Resetting makes later reads and writes return -1 and a second close do nothing.
    tcpSocket = -1;
}
