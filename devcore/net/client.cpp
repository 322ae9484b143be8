// client.cpp -- stub.
#include "net/client.h"
int tcpSocket = -1;
int tcp_connect(const char*) { return 1; }
int tcp_read(char*, int) { return 0; }
int tcp_write(const char*, int) { return 0; }
void tcp_close() {}
