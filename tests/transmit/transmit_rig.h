// transmit_rig.h -- shared set-up of the transmit tests: device slots made of
// fake devices, the bytes each device received on endpoint 2, and captured
// console output.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/status.h"
#include "fakeusb.h"
#include "transmit/emitter_map.h"

namespace rig {

// The state a fresh process starts with (ctest runs each case in its own
// process; this keeps a whole-binary run honest too). Records of earlier
// cases are left to leak.
inline void fresh()
{
    fakeusb::reset();
    deviceHandles.fill(nullptr);
    emitterCounts.fill(0);
    deviceCount = 0;
    DeviceList = nullptr;
    emitter_map_clear(0);
}

// Opens one fake device per count and puts it in the next slot, as the
// initial scan and the emitter probe would. Clears the selection.
inline std::vector<fakeusb::FakeDevice*> open_slots(const std::vector<int>& counts)
{
    fresh();
    std::vector<fakeusb::FakeDevice*> devices;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        fakeusb::FakeDevice& d = fakeusb::add_device(1, static_cast<int>(i) + 1);
        deviceHandles[i] = usb_open(&d.dev);
        emitterCounts[i] = counts[i];
        devices.push_back(&d);
    }
    deviceCount = static_cast<std::int32_t>(counts.size());
    return devices;
}

// Every chunk written to endpoint 2 (codes), with its size and time-out
// checked; writes to other endpoints (pdata requests) are left out.
inline std::vector<std::vector<std::uint8_t>> chunks(const fakeusb::FakeDevice& d)
{
    std::vector<std::vector<std::uint8_t>> out;
    for (const fakeusb::Transfer& t : d.writes) {
        if (t.ep != 2)
            continue;
        EXPECT_EQ(t.timeout, 50);
        EXPECT_LE(t.bytes.size(), 64u);
        out.push_back(t.bytes);
    }
    return out;
}

// The packets a device received, assuming each packet is a whole number of
// chunks and every chunk but a packet's last is 64 bytes long.
inline std::vector<std::vector<std::uint8_t>> packets(const fakeusb::FakeDevice& d)
{
    std::vector<std::vector<std::uint8_t>> out;
    bool open = false;
    for (const std::vector<std::uint8_t>& c : chunks(d)) {
        if (!open)
            out.emplace_back();
        out.back().insert(out.back().end(), c.begin(), c.end());
        open = c.size() == 64;
    }
    return out;
}

inline std::uint32_t word_of(const std::vector<std::uint8_t>& packet)
{
    if (packet.size() < 4)
        return 0xDEADBEEF;
    return static_cast<std::uint32_t>(packet[0]) | static_cast<std::uint32_t>(packet[1]) << 8 |
           static_cast<std::uint32_t>(packet[2]) << 16 | static_cast<std::uint32_t>(packet[3]) << 24;
}

inline void capture() { testing::internal::CaptureStdout(); }
inline std::string captured() { return testing::internal::GetCapturedStdout(); }

}  // namespace rig
