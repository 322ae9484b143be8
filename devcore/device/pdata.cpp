// pdata.cpp -- the persistent data block: request on endpoint 0x01, reply
// (longer than a status report) on 0x81, the per-record cache, the setters
// that write a whole block back, and bounded comparisons of its name.
#include "device/pdata.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"

namespace {

constexpr int requestEndpoint = 0x01;
constexpr int replyEndpoint = 0x81;
constexpr int replySize = 64;
constexpr int blockOffset = 4;       // the block starts 4 bytes into the reply
constexpr int statusLength = 8;      // a reply must be longer than a status report
constexpr int replyReads = 10;
constexpr int replyTimeoutMs = 5000;
constexpr int writeTimeoutMs = 500;
constexpr std::size_t nameSize = sizeof(PersistentData{}.name);
constexpr std::size_t maxNameLength = nameSize - 1;
static_assert(sizeof(PersistentData{}.group) == nameSize);
static_assert(blockOffset + sizeof(PersistentData) <= replySize);

// Length of a 10-byte name field: up to its NUL, or all 10 bytes without one.
std::size_t field_length(const char* field)
{
    std::size_t n = 0;
    while (n < nameSize && field[n] != '\0')
        n++;
    return n;
}

// Copies at most 9 characters of text and a NUL into a name field; the
// bytes after the NUL keep what the device sent.
void set_field(char* field, const char* text)
{
    std::size_t n = 0;
    while (text != nullptr && n < maxNameLength && text[n] != '\0') {
        field[n] = text[n];
        n++;
    }
    field[n] = '\0';
}

std::uint8_t* reply_of(PersistentData* block)
{
    return reinterpret_cast<std::uint8_t*>(block) - blockOffset;
}

}  // namespace

PersistentData* read_pdata_or_null(usb_dev_handle* handle)
{
    auto* reply = static_cast<std::uint8_t*>(std::calloc(1, replySize));
    if (reply == nullptr) {
        say("Out of memory.\n");
        std::exit(1);
    }
    // The request's result is not examined: a device that missed it simply
    // does not answer, and the reads below find that out.
    static const char request[4] = {0x05, 0x00, 0x00, 0x04};
    usb_bulk_write(handle, requestEndpoint, request, sizeof request, writeTimeoutMs);
    for (int attempt = 0; attempt < replyReads; attempt++) {
        // Zeroed before each read: fields a short reply does not reach read as 0.
        std::memset(reply, 0, replySize);
        int got = usb_bulk_read(handle, replyEndpoint, reinterpret_cast<char*>(reply), replySize, replyTimeoutMs);
        if (got > statusLength)
            return reinterpret_cast<PersistentData*>(reply + blockOffset);
    }
    std::free(reply);
    say("No persistent data returned from Quillbeam - Firmware >=3.42 is required.\n");
    return nullptr;
}

PersistentData* read_pdata(usb_dev_handle* handle)
{
    PersistentData* block = read_pdata_or_null(handle);
    if (block == nullptr)
        std::exit(1);
    return block;
}

void free_pdata(PersistentData* block)
{
    if (block != nullptr)
        std::free(reply_of(block));
}

PersistentData* device_pdata(DeviceRecord* record, bool allowFailure)
{
    if (record->pdata == nullptr)
        record->pdata = allowFailure ? read_pdata_or_null(record->handle) : read_pdata(record->handle);
    return record->pdata;
}

int write_pdata(usb_dev_handle* handle, const PersistentData* block)
{
    constexpr int packetSize = blockOffset + static_cast<int>(sizeof(PersistentData));
    static_assert(packetSize == 0x3C);
    char packet[packetSize] = {0x7F, 0x03, 0x00, 0x3C};
    std::memcpy(packet + blockOffset, block, sizeof(PersistentData));
    return usb_bulk_write(handle, requestEndpoint, packet, packetSize, writeTimeoutMs);
}

namespace {
// The setters' last step: writes the changed fresh block and releases it.
int write_back(usb_dev_handle* handle, PersistentData* block)
{
    int result = write_pdata(handle, block);
    free_pdata(block);
    return result;
}
}  // namespace

int set_pdata_order(usb_dev_handle* handle, int value)
{
    PersistentData* block = read_pdata(handle);
    block->order = static_cast<std::uint8_t>(value & 0xFF);
    return write_back(handle, block);
}

int set_pdata_mode(usb_dev_handle* handle, int value)
{
    PersistentData* block = read_pdata(handle);
    block->mode = static_cast<std::uint8_t>(value & 0xFF);
    return write_back(handle, block);
}

int set_pdata_name(usb_dev_handle* handle, const char* text)
{
    PersistentData* block = read_pdata(handle);
    set_field(block->name, text);
    say("Set Quillbeam name (in struct) to %s\n", block->name);
    return write_back(handle, block);
}

int set_pdata_group(usb_dev_handle* handle, const char* text)
{
    PersistentData* block = read_pdata(handle);
    set_field(block->group, text);
    return write_back(handle, block);
}

void print_pdata(const std::uint8_t* reply)
{
    if (reply == nullptr || reply[1] != 3)
        return;
    const auto* block = reinterpret_cast<const PersistentData*>(reply + blockOffset);
    say(" pdata Version: %d\n", reply[1]);
    say(" Quillbeam Order: %d\n", block->order);
    // Precision bounds the texts to their fields when the device sent no NUL.
    say(" Quillbeam Name: %.*s\n", static_cast<int>(nameSize), block->name);
    say(" Quillbeam Group: %.*s\n", static_cast<int>(nameSize), block->group);
    if (block->mode == 0)
        say(" Quillbeam Mode: Mini\n");
    else if (block->mode == 1)
        say(" Quillbeam Mode: Expanded\n");
}

bool pdata_name_equals(const PersistentData* block, const char* text)
{
    if (block == nullptr || text == nullptr)
        return false;
    std::size_t n = field_length(block->name);
    for (std::size_t i = 0; i < n; i++)
        if (text[i] != block->name[i])
            return false;  // also stops at the text's NUL, which no name byte before n equals
    return text[n] == '\0';
}

bool pdata_name_has_prefix(const PersistentData* block, const char* prefix)
{
    if (block == nullptr || prefix == nullptr)
        return false;
    std::size_t n = field_length(block->name);
    std::size_t i = 0;
    for (; prefix[i] != '\0'; i++)
        if (i >= n || prefix[i] != block->name[i])
            return false;
    return true;
}
