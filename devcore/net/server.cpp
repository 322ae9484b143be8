// server.cpp -- stub.
#include "net/server.h"
ClientConnection* ClientList = nullptr;
std::int32_t recordClientCount = 0;
std::uint16_t serverPort = 65123;
int listenSocket = -1;
int start_server() { return 0; }
void accept_client() {}
void service_clients() {}
void broadcast(const char*, int) {}
void close_client(ClientConnection*) {}
void sweep_dead_clients() {}
