// server.h -- the daemon's TCP server on port 65123: accepts clients, collects
// their NUL-terminated messages, runs send lines, registers record clients
// and broadcasts finished codes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int clientBufferSize = 16384;
inline constexpr int receiveChunk = 1024;

struct ClientConnection {
    int clientSocket;        // connected, non-blocking socket
    char role;               // 0, 'S' after a send message, 'R' after a record message
    std::uint8_t dead;       // 1 once a send to this client failed
    ClientConnection* next;  // next client; null at the end
    std::uint8_t recording;  // 1 while counted in recordClientCount
    std::size_t receiveFill; // bytes collected in receiveBuffer
    std::array<char, clientBufferSize> receiveBuffer;  // this client's unfinished message
};

// Accepted clients, in order of acceptance.
extern ClientConnection* ClientList;
// Number of connected record clients.
extern std::int32_t recordClientCount;
// TCP port of the server.
extern std::uint16_t serverPort;
// The listening socket; -1 before start_server.
extern int listenSocket;

int start_server();
void accept_client();
void service_clients();
void broadcast(const char* text, int length);
void close_client(ClientConnection* client);
void sweep_dead_clients();
