/*
 * Turns GIO's network-changed signal into reports of a NetworkPath: its status, whether it is
 * metered, and the interfaces that are up. Both start and the signal go through scheduleRead,
 * which posts a single read to the main loop however many signals arrive before it runs. The
 * posted read calls the handler only if the path differs from current_. It also depends on the
 * session token, which stop releases, so a monitor can be stopped, restarted or destroyed with a
 * read still queued.
 */
#include "platform/linux/GioNetworkPathMonitor.h"

#include <gio/gio.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "base/Loop.h"

namespace platform::linux_impl {

namespace {

constexpr int hardwareEthernet = 1;    // ARPHRD_ETHER: also Wi-Fi and some modems, told apart below
constexpr int hardwareLoopback = 772;  // ARPHRD_LOOPBACK

// Compares whole lines of the uevent file; a file that cannot be opened yields no lines and so
// gives false.
bool declaresDeviceType(const std::filesystem::path& folder, const std::string& type) {
    std::ifstream uevent(folder / "uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=" + type) return true;
    }
    return false;
}

std::vector<NetworkInterface> upInterfaces(const std::filesystem::path& deviceFolders) {
    std::vector<NetworkInterface> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Both flags are required: a port that is enabled but has no carrier is IFF_UP without
        // IFF_RUNNING and is left out.
        if (!entry->ifa_name || (entry->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
        const std::string name = entry->ifa_name;
        // An interface appears once per address; the first entry fixes its place.
        if (std::any_of(found.begin(), found.end(), [&](const auto& known) { return known.name == name; })) continue;
        found.push_back({name, GioNetworkPathMonitor::kindOf(deviceFolders, name)});
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

GioNetworkPathMonitor::GioNetworkPathMonitor(std::filesystem::path deviceFolders)
    : deviceFolders_(std::move(deviceFolders)) {}

GioNetworkPathMonitor::~GioNetworkPathMonitor() { stop(); }

NetworkInterfaceKind GioNetworkPathMonitor::kindOf(const std::filesystem::path& deviceFolders, const std::string& name) {
    // The name becomes one path component, so anything that would lead to another folder is
    // answered without touching the disk.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return NetworkInterfaceKind::other;
    }
    const auto folder = deviceFolders / name;
    // If the type file cannot be read, the value matches neither hardware constant, and only the
    // folder and uevent checks can still name a kind.
    int type = -1;
    std::ifstream(folder / "type") >> type;
    std::error_code ignored;
    if (type == hardwareLoopback) return NetworkInterfaceKind::loopback;
    // Tested before the Ethernet type, since a Wi-Fi device can report type 1 as well and would
    // otherwise count as wired.
    if (std::filesystem::is_directory(folder / "wireless", ignored) || std::filesystem::exists(folder / "phy80211", ignored) ||
        declaresDeviceType(folder, "wlan")) {
        return NetworkInterfaceKind::wifi;
    }
    if (declaresDeviceType(folder, "wwan")) return NetworkInterfaceKind::cellular;
    if (type == hardwareEthernet) return NetworkInterfaceKind::wiredEthernet;
    return NetworkInterfaceKind::other;
}

void GioNetworkPathMonitor::start(Handler handler) {
    stop();
    handler_ = std::move(handler);
    current_.reset();  // so the first report always comes
    session_ = std::make_shared<int>(0);
    // GLib keeps ownership of the default monitor, so a reference of our own is taken here and
    // released in stop.
    monitor_ = G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()));
    signal_ = g_signal_connect(monitor_, "network-changed",
                               G_CALLBACK(+[](GNetworkMonitor*, gboolean, gpointer self) {
                                   static_cast<GioNetworkPathMonitor*>(self)->scheduleRead();
                               }),
                               this);
    // Reports the initial state without waiting for a change; being posted, it reaches the handler
    // after start has returned.
    scheduleRead();
}

// Does nothing harmful when not started, as the constructor's first start and the destructor rely
// on. current_ keeps the last path until the next start.
void GioNetworkPathMonitor::stop() {
    if (monitor_) {
        g_signal_handler_disconnect(monitor_, signal_);
        g_object_unref(monitor_);
        monitor_ = nullptr;
        signal_ = 0;
    }
    handler_ = nullptr;
    session_.reset();
    // A dropped read returns before clearing this flag; left set, it would keep the next start
    // from ever scheduling a read.
    readPending_ = false;
}

void GioNetworkPathMonitor::scheduleRead() {
    if (readPending_) return;
    readPending_ = true;
    base::mainLoop().post([this, session = std::weak_ptr<int>(session_)] {
        // Must come before any member is touched, because the monitor itself may have been
        // destroyed since the post.
        if (session.expired()) return;
        readPending_ = false;
        NetworkPath path = read();
        if (current_ == path) return;
        current_ = path;
        auto handler = handler_;  // the handler may stop the monitor
        if (handler) handler(path);
    });
}

// Needs monitor_ set, which holds while the session is alive.
NetworkPath GioNetworkPathMonitor::read() const {
    NetworkPath path;
    if (!g_network_monitor_get_network_available(monitor_)) {
        path.status = NetworkPathStatus::unsatisfied;
    } else {
        switch (g_network_monitor_get_connectivity(monitor_)) {
            case G_NETWORK_CONNECTIVITY_PORTAL:
                path.status = NetworkPathStatus::requiresConnection;
                break;
            case G_NETWORK_CONNECTIVITY_LOCAL:
                path.status = NetworkPathStatus::unsatisfied;
                break;
            // Limited connectivity counts as satisfied along with full; only a portal or a
            // local-only network is singled out above.
            default:
                path.status = NetworkPathStatus::satisfied;
                break;
        }
    }
    path.expensive = g_network_monitor_get_network_metered(monitor_);
    path.interfaces = upInterfaces(deviceFolders_);
    return path;
}

}  // namespace platform::linux_impl
