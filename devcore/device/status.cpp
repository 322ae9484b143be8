// status.cpp -- the 8-byte status report on endpoint 0x81: the emitter-count
// probe over the slots of the initial scan, and the one-read decode into a
// record. Other transfer lengths on that endpoint (pdata replies) are skipped.
#include "device/status.h"

#include "platform/console.h"

std::array<std::int32_t, maxDeviceSlots> emitterCounts{};

namespace {

constexpr int statusEndpoint = 0x81;
constexpr int statusLength = 8;     // a transfer of any other length is no report
constexpr int readSize = 64;        // room for the longer pdata reply on the same endpoint
constexpr int probeReads = 10;
constexpr int probeTimeoutMs = 5000;
constexpr int statusTimeoutMs = 1500;

// Emitters are reported as count - 1 in the low five bits of byte 5.
int emitters_of(const unsigned char* report)
{
    return (report[5] & 0x1F) + 1;
}

}  // namespace

void probe_emitter_counts()
{
    for (int i = 0; i < deviceCount && i < maxDeviceSlots; i++) {
        usb_dev_handle* handle = deviceHandles[static_cast<std::size_t>(i)];
        if (handle == nullptr)
            continue;  // closed slot: keeps its count, nothing to ask
        for (int attempt = 0; attempt < probeReads; attempt++) {
            unsigned char buffer[readSize] = {};
            int got = usb_bulk_read(handle, statusEndpoint, reinterpret_cast<char*>(buffer), readSize,
                                    probeTimeoutMs);
            if (got != statusLength)
                continue;
            int count = emitters_of(buffer);
            emitterCounts[static_cast<std::size_t>(i)] = count;
            say("Quillbeam %d has %d emitters.\n", i + 1, count);
            break;
        }
    }
}

bool read_status(DeviceRecord* record)
{
    if (record == nullptr || record->handle == nullptr)
        return false;
    unsigned char buffer[readSize] = {};
    int got = usb_bulk_read(record->handle, statusEndpoint, reinterpret_cast<char*>(buffer), readSize,
                            statusTimeoutMs);
    if (got != statusLength)
        return false;
    record->emitterCount = emitters_of(buffer);
    record->revision = buffer[6] >> 5;
    return true;
}
