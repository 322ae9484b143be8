// fuzz_send.cpp -- the send command-line interpreter, as the daemon runs it,
// fed arbitrary lines against scripted devices: "TV" (16 emitters) and "AMP"
// (32), and for lines of odd length a third one (8) that never answers the
// pdata request, last in the device list. Waits between code files are skipped.
//
// Input: the line, up to its first NUL. The target works in a scratch
// directory of its own holding a few code files, so relative names find
// them; other names are opened as given (reading only). Run it with absolute
// corpus and artifact paths: the working directory changes at start.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_support.h"
#include "device/device.h"
#include "device/pdata.h"
#include "device/status.h"
#include "fakeusb.h"
#include "settings/settings.h"
#include "transmit/emitter_map.h"
#include "transmit/send_command.h"

// The interpreter's waits return at once.
extern "C" void __wrap__Z8sleep_msi(int) {}

namespace {

std::string scratchDir;
DeviceRecord* amp = nullptr;     // second in the device list
DeviceRecord* silent = nullptr;  // follows amp for lines of odd length

// Code files the seeds name; "two.txt" holds two lines, "zero.txt" an
// invalid frequency, "big.txt" is one byte over the size limit.
struct CodeFile {
    const char* name;
    std::string content;
};

void write_file(const std::string& path, const std::string& content)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size())
        std::abort();
    std::fclose(f);
}

void remove_scratch()
{
    std::string command = "rm -rf '" + scratchDir + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "fuzz_send: could not remove %s\n", scratchDir.c_str());
}

// A record as the initial scan leaves it, its pdata block already read, so
// -s never asks the device.
DeviceRecord* named_record(usb_dev_handle* handle, const char* name, int emitters)
{
    auto* reply = static_cast<std::uint8_t*>(std::calloc(1, 64));
    auto* block = reinterpret_cast<PersistentData*>(reply + 4);
    std::snprintf(block->name, sizeof block->name, "%s", name);
    auto* record = static_cast<DeviceRecord*>(std::calloc(1, sizeof(DeviceRecord)));
    record->handle = handle;
    record->pdata = block;
    record->emitterCount = emitters;
    return record;
}

[[noreturn]] void fail(const char* what, std::size_t value)
{
    std::fprintf(stderr, "fuzz_send: %s (%zu)\n", what, value);
    std::abort();
}

// What each device received on endpoint 2 must be whole packets in chunks
// of at most 64 bytes: 12 header bytes, FFFF, then as many duration words
// as the header counts.
void check_transfers(const fakeusb::FakeDevice& d)
{
    std::vector<std::uint8_t> packet;
    for (const fakeusb::Transfer& t : d.writes) {
        if (t.ep != 2)
            continue;
        if (t.bytes.empty() || t.bytes.size() > 64)
            fail("chunk size", t.bytes.size());
        packet.insert(packet.end(), t.bytes.begin(), t.bytes.end());
        std::size_t count = packet.size() >= 8 ? (packet[6] | packet[7] << 8) : 0;
        std::size_t expected = 12 + 2 * count;
        if (packet.size() < expected && t.bytes.size() == 64)
            continue;  // more chunks follow
        if (packet.size() != expected || packet[4] != 0xFF || packet[5] != 0xFF)
            fail("packet length or header", packet.size());
        packet.clear();
    }
    if (!packet.empty())
        fail("unfinished packet", packet.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::discard_stdout();

    char pattern[] = "/tmp/qb_fuzz_send_XXXXXX";
    if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0)
        std::abort();
    scratchDir = pattern;
    std::atexit(remove_scratch);
    const std::string codeA = "0000 006D 0002 0000 0010 0020\n";
    const CodeFile files[] = {
        {"a.txt", codeA},
        {"b.txt", "0000 0068 0002 0000 0030 0040\n"},
        {"two.txt", codeA + "0000 0068 0002 0000 0030 0040\n"},
        {"zero.txt", "0000 0000 0002 0000 0010 0020\n"},
        {"empty.txt", ""},
        {"big.txt", codeA + std::string(maxCodeFileSize - codeA.size(), 'x')},
    };
    for (const CodeFile& f : files)
        write_file(f.name, f.content);

    // Two devices in the slots of the initial scan, as the daemon has them.
    standaloneMode = 0;
    fakeusb::reset();
    fakeusb::FakeDevice& tv = fakeusb::add_device(1, 1);
    fakeusb::FakeDevice& second = fakeusb::add_device(1, 2);
    fakeusb::FakeDevice& third = fakeusb::add_device(1, 3);
    deviceHandles[0] = usb_open(&tv.dev);
    deviceHandles[1] = usb_open(&second.dev);
    deviceHandles[2] = usb_open(&third.dev);
    emitterCounts[0] = 16;
    emitterCounts[1] = 32;
    emitterCounts[2] = 8;
    deviceCount = 3;
    DeviceList = named_record(deviceHandles[0], "TV", 16);
    amp = named_record(deviceHandles[1], "AMP", 32);
    DeviceList->next = amp;
    // No block and no reply: a name that TV and AMP do not have reaches it.
    silent = static_cast<DeviceRecord*>(std::calloc(1, sizeof(DeviceRecord)));
    silent->handle = deviceHandles[2];
    silent->emitterCount = 8;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The selection is kept between lines; each input starts with none.
    emitter_map_clear(0);
    // The scripted devices record every transfer; forget those of the last input.
    for (fakeusb::FakeDevice* d : fakeusb::devices())
        d->writes.clear();
    fakeusb::calls.clear();
    amp->next = (size & 1) != 0 ? silent : nullptr;

    // The interpreter cuts the line in place: a heap copy of exactly its
    // bytes and a NUL, so any read past the terminator is caught.
    auto line = std::make_unique<char[]>(size + 1);
    std::memcpy(line.get(), data, size);
    line[size] = '\0';
    send_command_line(line.get());
    for (const fakeusb::FakeDevice* d : fakeusb::devices())
        check_transfers(*d);
    return 0;
}
