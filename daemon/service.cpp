// service.cpp -- the daemon's service: start-up of devices and server, and
// one main-loop pass (hot-plug, receive poll for record clients, clients).
#include <cerrno>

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

int service_pass()
{
    check_hotplug();
    int bytes = recordClientCount > 0 ? poll_devices() : 0;
    accept_client();
    service_clients();
    // Idle: wait up to 100 ms, but act at once on a connection or a message.
    if (bytes == 0)
        server_wait(100);
    return bytes;
}
