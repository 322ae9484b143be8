// decoder.cpp -- stub.
#include "receive/decoder.h"
ReceiveRing receiveRing{};
int receive_decode(const std::uint8_t*, int) { return 0; }
