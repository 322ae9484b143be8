// fakeusb.h -- a scripted stand-in for the libusb 0.1 functions, linked into
// the unit tests in place of the real library: devices on busses, canned
// reads per endpoint, recorded writes, injected failures; nothing waits.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>
#include <usb.h>

namespace fakeusb {

// One canned answer to a bulk read: bytes, or a negative error.
struct Reply {
    int result;                      // < 0: error returned; else ignored
    std::vector<std::uint8_t> bytes; // returned when result >= 0
};

struct Transfer {
    int ep;
    std::vector<std::uint8_t> bytes;
    int timeout;
};

struct FakeDevice {
    int busNumber = 1;
    int devnum = 1;
    int vendor = 0x10C4;
    int product = 0x0003;
    bool attached = true;    // listed by the next find
    bool gone = false;       // unplugged: every I/O gives -ENODEV
    bool openFails = false;  // usb_open gives null
    int claimResult = 0;     // usb_claim_interface result
    std::deque<Reply> reads[256];  // per endpoint; empty = -ETIMEDOUT at once
    std::deque<int> writeResults;  // per write: < 0 fails it; empty = success
    // Called on each bulk write before the result is taken (pdata replies etc.).
    void (*onWrite)(FakeDevice&, const Transfer&) = nullptr;
    std::vector<Transfer> writes;  // every bulk write, in order
    std::vector<int> readCount = std::vector<int>(256, 0);  // bulk reads per endpoint
    int claims = 0, releases = 0, opens = 0, closes = 0, openHandles = 0;
    struct usb_device dev{}; // what libusb lists
};

// Forgets every device and bus; the next find starts from nothing.
void reset();
// A device appears on a bus (a bus appears with its first device).
FakeDevice& add_device(int busNumber, int devnum, int vendor = 0x10C4, int product = 0x0003);
// Detached (no longer listed); unplug also makes open handles fail with -ENODEV.
void detach(FakeDevice& d);
void unplug(FakeDevice& d);

void queue_read(FakeDevice& d, int ep, std::vector<std::uint8_t> bytes);
void queue_read_error(FakeDevice& d, int ep, int error);

// Results forced on the next usb_find_busses / usb_find_devices (once each);
// without them the calls return the number of changes, as libusb does.
void force_find_busses(int result);
void force_find_devices(int result);

// When no bus at all exists, usb_find_busses returns this (libusb 0.1 on
// Debian gives -2 when it finds no usbfs).
void set_no_usb_result(int result);

// Every libusb call made, one line each ("open 1/2", "claim 1/2 0", ...).
extern std::vector<std::string> calls;

// The fake device behind a handle (null for a closed or unknown handle).
FakeDevice* device_of(usb_dev_handle* h);

// All devices ever added, in order.
std::vector<FakeDevice*> devices();

}  // namespace fakeusb
