// pronto.cpp -- stub.
#include "transmit/pronto.h"
std::optional<TransmitBlock> pronto_encode(std::string_view, const char*) { return std::nullopt; }
void transmit_code(std::string_view, const char*) {}
void transmit_to_device(TransmitBlock&, DeviceRecord*) {}
