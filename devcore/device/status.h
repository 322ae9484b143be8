// status.h -- the device's 8-byte status report on endpoint 0x81: the
// emitter-count probe of the initial scan and the decoding into a record.
#pragma once
#include <array>
#include <cstdint>
#include "device/device.h"

// Emitter count per deviceHandles slot (1..32), 0 where the probe found no report.
extern std::array<std::int32_t, maxDeviceSlots> emitterCounts;

// For every slot of the initial scan: up to 10 reads (5000 ms each) for an
// 8-byte report; sets emitterCounts and prints "Quillbeam %d has %d emitters.\n".
void probe_emitter_counts();

// One read (1500 ms); on an 8-byte report sets emitterCount, revision and
// type. Returns true when a report was read.
bool read_status(DeviceRecord* record);
