// service.cpp -- the daemon's service: start-up of devices and server, and
// one main-loop pass (receive poll for record clients, clients, hot-plug).
#include <cerrno>
#include <chrono>

#include "daemon.h"
#include "device/device.h"
#include "device/selection.h"
#include "device/status.h"
#include "net/server.h"
#include "platform/console.h"
#include "receive/record_loop.h"
#include "settings/settings.h"

void start_service(bool verbose, int argc, char** argv)
{
    recordClientCount = 0;
    scan_devices();
    probe_emitter_counts();
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] == 's')
            add_requested_name(argv[i] + 2);
    if (SelectionList != nullptr) {
        apply_name_selection();
        remove_marked_devices();
    } else {
        announce_devices();
    }
    start_server();
    quietMode = verbose ? 1 : 0;
}

int poll_devices()
{
    if (DeviceList == nullptr)
        return 0;
    int bytes = 0;
    int marked = 0;
    for (DeviceRecord* r = DeviceList; r != nullptr; r = r->next) {
        int result = record_loop(r->handle);
        // A time-out only means the receiver heard nothing; the device stays.
        if (result == -ETIMEDOUT)
            continue;
        if (result < 0) {
            r->removePending = 1;
            ++marked;
        } else {
            bytes += result;
        }
    }
    if (marked > 0)
        remove_marked_devices();
    return bytes;
}

namespace {
constexpr auto idleWait = std::chrono::milliseconds(100);
// When the last hot-plug check ran: the check enumerates every bus and
// device, milliseconds of work that a line arriving meanwhile waits behind.
std::chrono::steady_clock::time_point lastHotplugCheck{};
}  // namespace

int service_pass()
{
    int bytes = recordClientCount > 0 ? poll_devices() : 0;
    accept_client();
    service_clients();
    // The hot-plug check comes after the clients, so that the line that woke
    // this pass does not wait behind it. It runs when the last one is at
    // least idleWait old: about ten times a second, idle or busy.
    auto now = std::chrono::steady_clock::now();
    if (now - lastHotplugCheck >= idleWait) {
        lastHotplugCheck = now;
        check_hotplug();
    }
    // Idle: wait up to 100 ms, but act at once on a connection or a message.
    if (bytes == 0)
        server_wait(static_cast<int>(idleWait.count()));
    return bytes;
}
