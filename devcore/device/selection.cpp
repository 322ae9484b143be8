// selection.cpp -- the daemon's requested names and the devices that claim
// them, the lookup of one device by exact name, and the listing that shows
// which emitter numbers fall on which device.
#include "device/selection.h"

#include <cstdlib>

#include "device/pdata.h"
#include "platform/console.h"

// Keeps the daemon's requested names and matches them to devices by the name in each device's
// pdata block. Names are appended to SelectionList in call order. apply_name_selection walks
// DeviceList and lets each device claim the first unclaimed entry that prefixes its name, marking
// devices that claim none. find_device_by_name does an exact lookup instead.
// release_selection_entry unlinks a closing device's entry, so entries and DeviceList records
// point at each other through device.
SelectionEntry* SelectionList = nullptr;

void add_requested_name(const char* name)
{
    auto* entry = static_cast<SelectionEntry*>(std::calloc(1, sizeof(SelectionEntry)));
    if (entry == nullptr) {
        say("Out of memory.\n");
        std::exit(1);
    }
    entry->device = nullptr;
    entry->next = nullptr;
    // A null name becomes the empty string, which is a prefix of every pdata name, so such an
    // entry can be claimed by any device.
    entry->requestedName = name != nullptr ? name : "";
    SelectionEntry** link = &SelectionList;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = entry;
}

void apply_name_selection()
{
    for (DeviceRecord* record = DeviceList; record != nullptr; record = record->next) {
        // Without allowFailure this exits on a device that does not answer, and it caches the
        // block in the record.
        const PersistentData* block = device_pdata(record);
        SelectionEntry* claimed = nullptr;
        // Entries are tried in list order and each device takes at most one, so two entries "Desk"
        // select two devices named "Desk1" and "Desk2" in DeviceList order.
        for (SelectionEntry* e = SelectionList; e != nullptr && claimed == nullptr; e = e->next)
            if (e->device == nullptr && pdata_name_has_prefix(block, e->requestedName))
                claimed = e;
        if (claimed != nullptr)
            claimed->device = record;
        else {
            record->removePending = 1;
            remember_left_out(record);
        }
    }
    for (SelectionEntry* e = SelectionList; e != nullptr; e = e->next)
        if (e->device == nullptr)
            say("Warning, did not find a Quillbeam named '%s'\n", e->requestedName);
}

DeviceRecord* find_device_by_name(const char* name, bool* pdataFailed)
{
    if (pdataFailed != nullptr)
        *pdataFailed = false;
    for (DeviceRecord* record = DeviceList; record != nullptr; record = record->next) {
        // Passing whether pdataFailed was given picks the non-exiting reader.
        const PersistentData* block = device_pdata(record, pdataFailed != nullptr);
        if (block == nullptr) {
            *pdataFailed = true;  // only reachable with pdataFailed given
            // The walk stops at the first silent device, even if a later device would match.
            return nullptr;
        }
        if (pdata_name_equals(block, name))
            return record;
    }
    return nullptr;
}

void announce_devices()
{
    if (DeviceList == nullptr || DeviceList->next == nullptr)
        return;
    say("Re-ordered Multiple Quillbeams:\n");
    int index = 0;
    // Emitter numbers start at 1 and run on across devices: counts 4 and 6 give #1-4 and #5-10.
    int first = 1;
    for (const DeviceRecord* r = DeviceList; r != nullptr; r = r->next) {
        say(" Quillbeam Index: %d (Type: %d, Revision: %d), Emitters #%d-%d\n", index, r->type, r->revision, first,
            first + r->emitterCount - 1);
        first += r->emitterCount;
        index++;
    }
}

void release_selection_entry(DeviceRecord* record)
{
    if (record == nullptr)
        return;  // unclaimed entries hold null too; they are not this record's
    SelectionEntry** link = &SelectionList;
    // Only the first entry pointing at the record is unlinked.
    while (*link != nullptr && (*link)->device != record)
        link = &(*link)->next;
    if (*link == nullptr)
        return;
    SelectionEntry* entry = *link;
    *link = entry->next;
    std::free(entry);
}
