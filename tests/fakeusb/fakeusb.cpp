// fakeusb.cpp -- the scripted libusb 0.1 stand-in. Busses and devices are
// rebuilt on usb_find_busses/usb_find_devices like the real library does, so
// pointers stay valid for devices that remain attached.
#include "fakeusb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

// A handle ties a fake device to an open flag. Closed handles stay allocated in handleStore, so a
// closed handle is still readable memory, and usable() turns it away with -EBADF.
struct usb_dev_handle {
    fakeusb::FakeDevice* device;
    bool open;
};

// Head of the bus list, rebuilt by each find. It is null before the first find, after reset, and
// when no bus is known.
struct usb_bus* usb_busses = nullptr;

namespace fakeusb {

// Gets one formatted line per fake libusb call, in call order; reset empties it.
std::vector<std::string> calls;

namespace {
// Owns every added device, in add order. Nothing is removed before reset, so FakeDevice pointers
// and their embedded usb_device stay put through detach and unplug.
std::vector<std::unique_ptr<FakeDevice>> all;
// Owns the usb_bus nodes. Each rebuild clears it, so usb_bus pointers from an earlier find do not
// outlive the next find, though device pointers do.
std::vector<std::unique_ptr<usb_bus>> busStore;
std::vector<std::unique_ptr<usb_dev_handle>> handleStore;
// Each forced result is taken by the next matching find call only; the have-flags say whether one
// is pending.
int forcedBusses = 0, forcedDevices = 0;
bool haveForcedBusses = false, haveForcedDevices = false;
int noUsbResult = -2;
std::vector<int> knownBusses;                 // bus numbers at the last find_busses
std::vector<FakeDevice*> knownDevices;        // devices at the last find_devices

// Formats "what bus/dev", plus " value" when withValue is set. A null device prints 0/0: a write
// to endpoint 2 of device 1/3 gives "write 1/3 2", and an unknown device on open gives "open 0/0".
void note(const char* what, const FakeDevice* d, int value = 0, bool withValue = false)
{
    char line[96];
    if (withValue)
        std::snprintf(line, sizeof line, "%s %d/%d %d", what, d ? d->busNumber : 0, d ? d->devnum : 0, value);
    else
        std::snprintf(line, sizeof line, "%s %d/%d", what, d ? d->busNumber : 0, d ? d->devnum : 0);
    calls.emplace_back(line);
}

// Returns the distinct bus numbers of attached devices, in order of first appearance in add order.
// Devices on busses 2, 1, 2 give {2, 1}.
std::vector<int> attached_busses()
{
    std::vector<int> b;
    for (auto& d : all)
        if (d->attached) {
            bool seen = false;
            for (int x : b)
                seen = seen || x == d->busNumber;
            if (!seen)
                b.push_back(d->busNumber);
        }
    return b;
}

// Rebuilds usb_busses: one usb_bus per bus number, devices in add order.
void rebuild()
{
    // Frees the old bus nodes before building new ones, one per known bus number in knownBusses
    // order.
    busStore.clear();
    usb_busses = nullptr;
    usb_bus* prev = nullptr;
    for (int number : knownBusses) {
        auto bus = std::make_unique<usb_bus>();
        // Zeroing makes devices, next and prev start null, along with every field not set below.
        std::memset(bus.get(), 0, sizeof(usb_bus));
        // Bus 1 gets dirname "001"; location holds the plain bus number.
        std::snprintf(bus->dirname, sizeof bus->dirname, "%03d", number);
        bus->location = static_cast<u_int32_t>(number);
        struct usb_device* lastDev = nullptr;
        // Devices are linked in knownDevices order, which is add order because usb_find_devices
        // builds that list by walking all.
        for (FakeDevice* d : knownDevices) {
            if (d->busNumber != number)
                continue;
            // The links are rewritten inside each device's own usb_device. A caller's usb_device
            // pointer stays the same across finds while its bus and neighbours change.
            d->dev.bus = bus.get();
            d->dev.next = nullptr;
            d->dev.prev = lastDev;
            if (lastDev)
                lastDev->next = &d->dev;
            else
                bus->devices = &d->dev;
            lastDev = &d->dev;
        }
        bus->prev = prev;
        if (prev)
            prev->next = bus.get();
        else
            usb_busses = bus.get();
        prev = bus.get();
        busStore.push_back(std::move(bus));
    }
}

usb_dev_handle* usable(usb_dev_handle* h)
{
    return (h && h->open) ? h : nullptr;
}
}  // namespace

// Drops all devices, busses, handles and recorded calls, clears any pending forced results and
// puts the no-bus result back to -2.
void reset()
{
    all.clear();
    busStore.clear();
    handleStore.clear();
    knownBusses.clear();
    knownDevices.clear();
    usb_busses = nullptr;
    calls.clear();
    haveForcedBusses = haveForcedDevices = false;
    noUsbResult = -2;
}

// A new device starts attached but is not listed until usb_find_busses and then usb_find_devices
// run. The descriptor ids keep only the low 16 bits and devnum the low 8; devnum 5 gives filename
// "005".
FakeDevice& add_device(int busNumber, int devnum, int vendor, int product)
{
    auto d = std::make_unique<FakeDevice>();
    d->busNumber = busNumber;
    d->devnum = devnum;
    d->vendor = vendor;
    d->product = product;
    d->dev.descriptor.idVendor = static_cast<u_int16_t>(vendor);
    d->dev.descriptor.idProduct = static_cast<u_int16_t>(product);
    d->dev.devnum = static_cast<u_int8_t>(devnum);
    std::snprintf(d->dev.filename, sizeof d->dev.filename, "%03d", devnum);
    all.push_back(std::move(d));
    return *all.back();
}

// Detaching only hides the device from the next find. Open handles keep working until unplug also
// sets gone.
void detach(FakeDevice& d) { d.attached = false; }
void unplug(FakeDevice& d)
{
    d.attached = false;
    d.gone = true;
}

void queue_read(FakeDevice& d, int ep, std::vector<std::uint8_t> bytes)
{
    // The endpoint is masked to an index from 0 to 255, so 0x81 queues on index 129. Replies and
    // errors share one queue, so their order is kept.
    d.reads[ep & 0xFF].push_back(Reply{0, std::move(bytes)});
}

void queue_read_error(FakeDevice& d, int ep, int error)
{
    d.reads[ep & 0xFF].push_back(Reply{error, {}});
}

void force_find_busses(int result)
{
    forcedBusses = result;
    haveForcedBusses = true;
}

void force_find_devices(int result)
{
    forcedDevices = result;
    haveForcedDevices = true;
}

void set_no_usb_result(int result) { noUsbResult = result; }

FakeDevice* device_of(usb_dev_handle* h) { return usable(h) ? h->device : nullptr; }

std::vector<FakeDevice*> devices()
{
    std::vector<FakeDevice*> v;
    for (auto& d : all)
        v.push_back(d.get());
    return v;
}

}  // namespace fakeusb

using namespace fakeusb;

extern "C" {

void usb_init(void) { calls.emplace_back("init"); }

// Counts busses that appeared plus busses that vanished. Known {1} and now {2} give 2. The list is
// rebuilt with the old knownDevices, so a new bus starts empty until usb_find_devices. The rebuild
// and the record happen before a forced result is returned, so forcing never skips the update.
int usb_find_busses(void)
{
    std::vector<int> now = attached_busses();
    int changes = 0;
    for (int b : now) {
        bool known = false;
        for (int k : knownBusses)
            known = known || k == b;
        changes += known ? 0 : 1;
    }
    for (int k : knownBusses) {
        bool still = false;
        for (int b : now)
            still = still || k == b;
        changes += still ? 0 : 1;
    }
    knownBusses = now;
    rebuild();
    calls.emplace_back("find_busses");
    if (haveForcedBusses) {
        haveForcedBusses = false;
        return forcedBusses;
    }
    // With no attached bus, the no-bus result (-2 unless set) replaces the change count.
    if (now.empty())
        return noUsbResult;
    return changes;
}

// Lists only attached devices on busses known since the last usb_find_busses. A device on a new
// bus therefore needs a bus find first. Changes are counted by pointer identity: known {A, B} and
// now {B, C} give 2.
int usb_find_devices(void)
{
    std::vector<FakeDevice*> now;
    for (auto& d : all)
        if (d->attached) {
            bool onKnownBus = false;
            for (int k : knownBusses)
                onKnownBus = onKnownBus || k == d->busNumber;
            if (onKnownBus)
                now.push_back(d.get());
        }
    int changes = 0;
    for (FakeDevice* d : now) {
        bool known = false;
        for (FakeDevice* k : knownDevices)
            known = known || k == d;
        changes += known ? 0 : 1;
    }
    for (FakeDevice* k : knownDevices) {
        bool still = false;
        for (FakeDevice* d : now)
            still = still || k == d;
        changes += still ? 0 : 1;
    }
    knownDevices = now;
    rebuild();
    calls.emplace_back("find_devices");
    if (haveForcedDevices) {
        haveForcedDevices = false;
        return forcedDevices;
    }
    return changes;
}

struct usb_bus* usb_get_busses(void) { return usb_busses; }

// Finds the device by the address of its embedded usb_device and records the open even when it
// then fails. An unknown device, openFails or gone each give null without touching the counters.
// Every success makes a fresh handle.
usb_dev_handle* usb_open(struct usb_device* dev)
{
    FakeDevice* found = nullptr;
    for (auto& d : all)
        if (&d->dev == dev)
            found = d.get();
    note("open", found);
    if (!found || found->openFails || found->gone)
        return nullptr;
    found->opens++;
    found->openHandles++;
    handleStore.push_back(std::make_unique<usb_dev_handle>(usb_dev_handle{found, true}));
    return handleStore.back().get();
}

// A second close of the same handle gives -EBADF, because the first close cleared open.
int usb_close(usb_dev_handle* h)
{
    if (!usable(h))
        return -EBADF;
    note("close", h->device);
    h->device->closes++;
    h->device->openHandles--;
    h->open = false;
    return 0;
}

// The claim is counted and recorded even for a gone device, which then gets -ENODEV in place of
// claimResult.
int usb_claim_interface(usb_dev_handle* h, int interface)
{
    if (!usable(h))
        return -EBADF;
    note("claim", h->device, interface, true);
    h->device->claims++;
    if (h->device->gone)
        return -ENODEV;
    return h->device->claimResult;
}

int usb_release_interface(usb_dev_handle* h, int interface)
{
    if (!usable(h))
        return -EBADF;
    note("release", h->device, interface, true);
    h->device->releases++;
    return h->device->gone ? -ENODEV : 0;
}

// The transfer is recorded before the gone check, so writes to an unplugged device still show up
// in writes. A negative size copies nothing. onWrite runs before writeResults is read, so it can
// queue reads that answer this write. A non-negative writeResults entry is used up but still
// yields size.
int usb_bulk_write(usb_dev_handle* h, int ep, const char* bytes, int size, int timeout)
{
    if (!usable(h))
        return -EBADF;
    FakeDevice& d = *h->device;
    Transfer t{ep, std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes),
                                            reinterpret_cast<const std::uint8_t*>(bytes) + (size > 0 ? size : 0)),
               timeout};
    note("write", &d, ep, true);
    d.writes.push_back(t);
    if (d.gone)
        return -ENODEV;
    if (d.onWrite)
        d.onWrite(d, t);
    if (!d.writeResults.empty()) {
        int r = d.writeResults.front();
        d.writeResults.pop_front();
        if (r < 0)
            return r;
    }
    return size;
}

// The timeout is ignored and nothing waits. readCount goes up even when the device is gone or the
// queue is empty. A reply longer than size is cut: 10 queued bytes read with size 4 return 4, and
// the other 6 are dropped.
int usb_bulk_read(usb_dev_handle* h, int ep, char* bytes, int size, int /*timeout*/)
{
    if (!usable(h))
        return -EBADF;
    FakeDevice& d = *h->device;
    note("read", &d, ep, true);
    d.readCount[ep & 0xFF]++;
    if (d.gone)
        return -ENODEV;
    auto& q = d.reads[ep & 0xFF];
    if (q.empty())
        return -ETIMEDOUT;
    Reply r = std::move(q.front());
    q.pop_front();
    if (r.result < 0)
        return r.result;
    int n = static_cast<int>(r.bytes.size());
    if (n > size)
        n = size;
    if (n > 0)
        std::memcpy(bytes, r.bytes.data(), static_cast<std::size_t>(n));
    return n;
}

char* usb_strerror(void)
{
    static char text[] = "fake";
    return text;
}

}  // extern "C"
