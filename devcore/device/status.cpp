// status.cpp -- stub.
#include "device/status.h"
std::array<std::int32_t, maxDeviceSlots> emitterCounts{};
void probe_emitter_counts() {}
bool read_status(DeviceRecord*) { return false; }
