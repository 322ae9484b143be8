// device_test_util.h -- shared helpers of the device tests: status reports
// and pdata replies as the device sends them, a responder that answers the
// pdata request, a scan that keeps its output to itself, and a way to see a
// dying process's stdout.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device/device.h"
#include "fakeusb.h"

namespace devtest {

// An 8-byte status report with the emitter byte (5) and revision byte (6).
inline std::vector<std::uint8_t> status_report(std::uint8_t byte5, std::uint8_t byte6 = 0)
{
    return {0x11, 0x22, 0x33, 0x44, 0x00, byte5, byte6, 0x00};
}

// A pdata reply of `length` bytes: version in byte 1, the block from byte 4.
// name and group are copied byte for byte, at most 10 each (no NUL added
// when 10 are given).
inline std::vector<std::uint8_t> pdata_reply(const std::string& name, const std::string& group = "GRP",
                                             std::uint8_t order = 7, std::uint8_t mode = 0,
                                             std::uint8_t version = 3, std::size_t length = 60)
{
    std::vector<std::uint8_t> r(64, 0);
    r[0] = 0x05;
    r[1] = version;
    r[4] = 0xAA;  // reserved0
    r[5] = order;
    for (std::size_t i = 0; i < name.size() && i < 10; i++)
        r[6 + i] = static_cast<std::uint8_t>(name[i]);
    for (std::size_t i = 0; i < group.size() && i < 10; i++)
        r[16 + i] = static_cast<std::uint8_t>(group[i]);
    r[26] = mode;
    for (std::size_t i = 27; i < 60; i++)
        r[i] = static_cast<std::uint8_t>(0xC0 + (i & 0x0F));  // not interpreted, must survive a write-back
    r.resize(length);
    return r;
}

inline const std::vector<std::uint8_t> pdataRequest = {0x05, 0x00, 0x00, 0x04};

// What a device that does not answer the pdata request makes the library print.
inline const char* const noPdataReply =
    "No persistent data returned from Quillbeam - Firmware >=3.42 is required.\n";

// Replies that answer_pdata queues on 0x81 when a device gets the request.
inline std::map<const fakeusb::FakeDevice*, std::vector<std::uint8_t>> pdataReplies;

inline void answer_pdata(fakeusb::FakeDevice& d, const fakeusb::Transfer& t)
{
    auto it = pdataReplies.find(&d);
    if (t.ep == 0x01 && t.bytes == pdataRequest && it != pdataReplies.end())
        fakeusb::queue_read(d, 0x81, it->second);
}

// A device that answers every pdata request with a block named `name`.
inline fakeusb::FakeDevice& named_device(int bus, int devnum, const std::string& name)
{
    fakeusb::FakeDevice& d = fakeusb::add_device(bus, devnum);
    pdataReplies[&d] = pdata_reply(name);
    d.onWrite = answer_pdata;
    return d;
}

// Scans the attached devices and drops the scan's messages, for tests that
// check only what comes after it.
inline void scan_quietly()
{
    testing::internal::CaptureStdout();
    scan_devices();
    testing::internal::GetCapturedStdout();
}

// Records of DeviceList, in order.
inline std::vector<DeviceRecord*> device_list()
{
    std::vector<DeviceRecord*> v;
    for (DeviceRecord* r = DeviceList; r != nullptr; r = r->next)
        v.push_back(r);
    return v;
}

// Number of libusb calls whose line starts with `prefix`.
inline int calls_starting(const char* prefix)
{
    int n = 0;
    for (const std::string& c : fakeusb::calls)
        n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Text as a death-test regex that matches it literally.
inline std::string literal(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        if (ch != '\0' && std::strchr("\\^$.|?*+()[]{}", ch) != nullptr)
            out += '\\';
        out += ch;
    }
    return out;
}

// In a death test, sends stdout to stderr so the message can be matched.
inline void stdout_to_stderr()
{
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Runs body in a child process of its own, which has not scanned yet, and
// expects it to return true and its output (once the body sends stdout to
// stderr) to match regex.
inline void expect_in_child(const std::function<bool()>& body, const std::string& regex)
{
    EXPECT_EXIT(std::exit(body() ? 0 : 2), testing::ExitedWithCode(0), regex);
}

}  // namespace devtest
