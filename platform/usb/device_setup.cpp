/*
 * Builds a tree of device nodes from the backend's device list and answers device-manager-style
 * queries over it: listing interfaces and devices, walking parent, child and sibling links,
 * reading properties, switching kernel drivers, opening interfaces and hubs, and reporting
 * hub-port connection data. refreshLocked rebuilds nodes_ and devices_ from scratch under mutex_.
 * Nodes point into devices_ by index and to each other by instance id, so callers hold only id
 * strings across refreshes. Some queries refresh first, while navigation, property and hub-port
 * queries read the tree as last built. Kernel drivers detached for the generic service are
 * remembered per interface so they can be attached again.
 */
#include "platform/usb/device_setup.h"

#include "platform/sys/last_error.h"
#include "platform/usb/config_walk.h"
#include "platform/usb/usb_stack.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace valkyn::usb {

// Root is the single synthetic top node; Function nodes appear only under a CompositeParent, one
// for each function of the composite device.
enum class NodeKind { Root, RootHub, Hub, Device, CompositeParent, Function };

struct DeviceSetup::Node {
    std::string instanceId;
    std::string parentId;
    // Instance ids of the children, in the order they were added.
    std::vector<std::string> children;
    NodeKind kind = NodeKind::Root;
    std::size_t device = 0; // index into devices_ (not for the root)
    // The interface numbers this node covers: every listed interface for a device, the function's
    // range for a Function.
    std::vector<std::uint8_t> interfaces;
    // Set only on Function nodes, to the function's first interface number; it adds the MI part to
    // ids, paths and hardware ids.
    std::optional<int> mi;
    // Served nodes are the ones exposed under the maker interface class: plain devices or
    // functions with no kernel driver other than usbfs on their interfaces.
    bool served = false;
    std::string makerPath; // when served
    std::string hubPath;   // hubs
};

// For example, vendor 0x1234, product 0xABCD and sysfs name "1-2" give USB\VID_1234&PID_ABCD\1-2.
std::string formatDeviceInstanceId(std::uint16_t vid, std::uint16_t pid, const std::string& sysName)
{
    return fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", vid, pid, sysName);
}

// The MI part is two decimal digits, so mi 3 becomes MI_03.
std::string formatFunctionInstanceId(std::uint16_t vid, std::uint16_t pid, int mi, const std::string& interfaceSysName)
{
    return fmt::format("USB\\VID_{:04X}&PID_{:04X}&MI_{:02d}\\{}", vid, pid, mi, interfaceSysName);
}

std::string formatInterfacePath(std::uint16_t vid, std::uint16_t pid, std::optional<int> mi, const std::string& sysName,
                                std::string_view interfaceClass)
{
    if (mi)
        return fmt::format("\\\\?\\USB#VID_{:04X}&PID_{:04X}&MI_{:02d}#{}#{}", vid, pid, *mi, sysName, interfaceClass);
    return fmt::format("\\\\?\\USB#VID_{:04X}&PID_{:04X}#{}#{}", vid, pid, sysName, interfaceClass);
}

// For example, port 3 on hub 5 gives Port_#0003.Hub_#0005.
std::string formatLocationInfo(int port, int hub)
{
    return fmt::format("Port_#{:04d}.Hub_#{:04d}", port, hub);
}

namespace {
// Records the error code for the caller and returns false, so a failing path ends in a single
// return.
bool failWith(int code)
{
    sys::setLastError(code);
    return false;
}

// The replacement starts after the four-character prefix, so USB\VID_1234&PID_5678\1-2 becomes
// \\?\USB#VID_1234&PID_5678#1-2# followed by the class.
std::string pathOfId(const std::string& instanceId, std::string_view interfaceClass)
{
    std::string p = "\\\\?\\" + instanceId;
    std::replace(p.begin() + 4, p.end(), '\\', '#');
    return p + "#" + std::string(interfaceClass);
}

// An interface is free when no driver is bound or only usbfs holds it, so user space may claim it.
bool freeOfKernelDriver(const UsbInterfaceInfo& i)
{
    return i.driver.empty() || i.driver == "usbfs";
}

// Takes the number after the last dot of an interface sysfs name: "1-2:1.3" gives 3, and a name
// with no dot gives 0.
std::uint8_t interfaceNumberOf(const std::string& interfaceSysName)
{
    const auto dot = interfaceSysName.rfind('.');
    return dot == std::string::npos ? 0 : static_cast<std::uint8_t>(std::atoi(interfaceSysName.c_str() + dot + 1));
}
} // namespace

// The root node exists from construction, so navigation from the root works before the first
// refresh.
DeviceSetup::DeviceSetup(std::shared_ptr<UsbBackend> backend) : backend_(std::move(backend))
{
    auto root = std::make_unique<Node>();
    root->instanceId = std::string(kRootNodeId);
    nodes_.push_back(std::move(root));
}

DeviceSetup::~DeviceSetup() = default;

// The shared instance has no backend of its own, so backend() falls back to UsbStack's current
// backend on each call.
DeviceSetup& DeviceSetup::instance()
{
    static DeviceSetup setup(nullptr);
    return setup;
}

std::shared_ptr<UsbBackend> DeviceSetup::backend() const
{
    return backend_ ? backend_ : UsbStack::instance().backend();
}

bool DeviceSetup::refresh()
{
    std::lock_guard lock(mutex_);
    return refreshLocked();
}

// Discards the whole tree and rebuilds it. When listing fails, only the root remains, devices_ is
// empty, the errno equivalent is set and false is returned. Nodes are added depth first, so each
// parent comes before its children in nodes_.
bool DeviceSetup::refreshLocked()
{
    std::vector<UsbDeviceInfo> devices;
    auto bus = backend();
    const UsbError e = bus ? bus->listDevices(devices) : UsbError::NotSupported;
    nodes_.clear();
    auto root = std::make_unique<Node>();
    root->instanceId = std::string(kRootNodeId);
    nodes_.push_back(std::move(root));
    devices_ = std::move(devices);
    if (e != UsbError::Success) {
        devices_.clear();
        return failWith(toErrno(e));
    }

    // The lambda is held in a std::function because it calls itself for each child of a hub.
    std::function<void(std::size_t, Node&)> addDevice = [&](std::size_t index, Node& parentNode) {
        const UsbDeviceInfo& d = devices_[index];
        auto node = std::make_unique<Node>();
        node->device = index;
        node->parentId = parentNode.instanceId;
        const auto walked = walkConfig(d.activeConfigDescriptor());
        for (const auto& i : d.interfaces)
            node->interfaces.push_back(i.number);
        // A device with no parent in sysfs is a root hub, and its id is built from its own sysfs
        // name.
        if (d.parentSysName.empty()) {
            node->kind = NodeKind::RootHub;
            node->instanceId = "USB\\ROOT_HUB\\" + d.sysName;
        } else {
            node->instanceId = formatDeviceInstanceId(d.vendorId(), d.productId(), d.sysName);
            if (d.isHub())
                node->kind = NodeKind::Hub;
            else if (isComposite(d.deviceDescriptor, walked))
                node->kind = NodeKind::CompositeParent;
            else
                node->kind = NodeKind::Device;
        }
        if (node->kind == NodeKind::RootHub || node->kind == NodeKind::Hub)
            node->hubPath = pathOfId(node->instanceId, kHubInterfaceClass);
        // Only plain devices can be served directly, and only when they have at least one
        // interface and all of them are free; hubs and composite parents never are.
        if (node->kind == NodeKind::Device) {
            node->served =
                !d.interfaces.empty() && std::all_of(d.interfaces.begin(), d.interfaces.end(), freeOfKernelDriver);
            if (node->served)
                node->makerPath = pathOfId(node->instanceId, kMakerInterfaceClass);
        }
        parentNode.children.push_back(node->instanceId);
        Node& self = *node;
        nodes_.push_back(std::move(node));
        if (self.kind == NodeKind::CompositeParent) {
            // Adds one Function child per function of the composite device, in first-interface
            // order.
            for (auto first : functionFirstInterfaces(walked)) {
                auto fn = std::make_unique<Node>();
                fn->kind = NodeKind::Function;
                fn->device = index;
                fn->parentId = self.instanceId;
                fn->mi = first;
                fn->interfaces = functionInterfaces(walked, first);
                // The fallback name is built like a sysfs interface name from the configuration
                // value and first interface, for example "1-2:1.0". It is replaced below by the
                // real sysfs name when the first interface is listed.
                std::string ifName =
                    d.sysName + ":" + std::to_string(walked.configurationValue) + "." + std::to_string(first);
                // A function is served only when its range is non-empty and none of the listed
                // interfaces in it is bound to a kernel driver other than usbfs.
                bool served = !fn->interfaces.empty();
                for (const auto& i : d.interfaces) {
                    if (i.number == first && !i.sysName.empty())
                        ifName = i.sysName;
                    if (std::find(fn->interfaces.begin(), fn->interfaces.end(), i.number) != fn->interfaces.end() &&
                        !freeOfKernelDriver(i))
                        served = false;
                }
                fn->instanceId = formatFunctionInstanceId(d.vendorId(), d.productId(), first, ifName);
                fn->served = served;
                if (served)
                    fn->makerPath = pathOfId(fn->instanceId, kMakerInterfaceClass);
                self.children.push_back(fn->instanceId);
                nodes_.push_back(std::move(fn));
            }
        }
        if (self.kind == NodeKind::RootHub || self.kind == NodeKind::Hub) {
            // A hub's children are the devices that name it as parent, added in port-number order.
            std::vector<std::size_t> kids;
            for (std::size_t k = 0; k < devices_.size(); ++k)
                if (devices_[k].parentSysName == d.sysName)
                    kids.push_back(k);
            std::sort(kids.begin(), kids.end(),
                      [&](std::size_t a, std::size_t b) { return devices_[a].portNumber < devices_[b].portNumber; });
            for (auto k : kids) {
                // nodes_ may move while children are added: find the hub again by id.
                Node* hub = const_cast<Node*>(findLocked(self.instanceId));
                addDevice(k, *hub);
            }
        }
    };

    // Root hubs, and devices whose hub sysfs does not show (a container, a partial sysfs): the
    // device is still there, it only has no hub above it here.
    auto present = [&](const std::string& sysName) {
        return std::any_of(devices_.begin(), devices_.end(),
                           [&](const UsbDeviceInfo& d) { return d.sysName == sysName; });
    };
    // Roots are added under the root node in bus-number order.
    std::vector<std::size_t> roots;
    for (std::size_t k = 0; k < devices_.size(); ++k)
        if (devices_[k].parentSysName.empty() || !present(devices_[k].parentSysName))
            roots.push_back(k);
    std::sort(roots.begin(), roots.end(),
              [&](std::size_t a, std::size_t b) { return devices_[a].busNumber < devices_[b].busNumber; });
    for (auto k : roots)
        addDevice(k, *nodes_[0]);
    return true;
}

// A linear scan that returns the first match; the pointer is valid only until the next refresh.
const DeviceSetup::Node* DeviceSetup::findLocked(std::string_view instanceId) const
{
    for (const auto& n : nodes_)
        if (n->instanceId == instanceId)
            return n.get();
    return nullptr;
}

// Refreshes, then lists each served node's maker path or each hub's hub path, depending on the
// class; any other class gives an empty list. nullopt is returned only when the bus listing
// failed.
std::optional<std::vector<DeviceInterfaceEntry>> DeviceSetup::presentInterfaces(std::string_view interfaceClass)
{
    std::lock_guard lock(mutex_);
    if (!refreshLocked())
        return std::nullopt;
    std::vector<DeviceInterfaceEntry> out;
    for (const auto& n : nodes_) {
        if (interfaceClass == kMakerInterfaceClass && n->served)
            out.push_back({n->instanceId, n->makerPath});
        else if (interfaceClass == kHubInterfaceClass && !n->hubPath.empty())
            out.push_back({n->instanceId, n->hubPath});
    }
    return out;
}

std::vector<DevNode> DeviceSetup::presentDevices(std::string_view enumerator)
{
    std::lock_guard lock(mutex_);
    refreshLocked();
    std::vector<DevNode> out;
    for (const auto& n : nodes_) {
        if (n->kind == NodeKind::Root || n->instanceId.size() < enumerator.size())
            continue;
        if (strncasecmp(n->instanceId.c_str(), std::string(enumerator).c_str(), enumerator.size()) == 0 &&
            (n->instanceId.size() == enumerator.size() || n->instanceId[enumerator.size()] == '\\'))
            out.push_back({n->instanceId});
    }
    return out;
}

// The root is never reported as a device; a miss sets ENOENT.
std::optional<DevNode> DeviceSetup::deviceInfo(std::string_view instanceId)
{
    std::lock_guard lock(mutex_);
    refreshLocked();
    if (const Node* n = findLocked(instanceId); n && n->kind != NodeKind::Root)
        return DevNode{n->instanceId};
    sys::setLastError(ENOENT);
    return std::nullopt;
}

// Navigation does not refresh: it follows the tree as last built, and an id that has vanished
// since yields nullopt.
std::optional<DevNode> DeviceSetup::firstChild(const DevNode& node)
{
    std::lock_guard lock(mutex_);
    const Node* n = findLocked(node.instanceId);
    if (!n || n->children.empty())
        return std::nullopt;
    return DevNode{n->children.front()};
}

std::optional<DevNode> DeviceSetup::nextSibling(const DevNode& node)
{
    std::lock_guard lock(mutex_);
    const Node* n = findLocked(node.instanceId);
    if (!n || n->parentId.empty())
        return std::nullopt;
    const Node* p = findLocked(n->parentId);
    if (!p)
        return std::nullopt;
    // The sibling is the next id in the parent's children list, which keeps insertion order, so
    // hub children come in port order.
    auto it = std::find(p->children.begin(), p->children.end(), n->instanceId);
    if (it == p->children.end() || ++it == p->children.end())
        return std::nullopt;
    return DevNode{*it};
}

std::optional<DevNode> DeviceSetup::parent(const DevNode& node)
{
    std::lock_guard lock(mutex_);
    const Node* n = findLocked(node.instanceId);
    if (!n || n->parentId.empty())
        return std::nullopt;
    return DevNode{n->parentId};
}

// value is cleared first, so it stays empty on every result other than Ok. The root has only a
// device description.
PropertyStatus DeviceSetup::property(const DevNode& node, DeviceProperty which, std::string& value)
{
    value.clear();
    std::lock_guard lock(mutex_);
    const Node* n = findLocked(node.instanceId);
    if (!n) {
        sys::setLastError(ENOENT);
        return PropertyStatus::NoSuchNode;
    }
    if (n->kind == NodeKind::Root) {
        if (which == DeviceProperty::DeviceDesc) {
            value = "Root";
            return PropertyStatus::Ok;
        }
        return PropertyStatus::NoValue;
    }
    const UsbDeviceInfo& d = devices_[n->device];
    auto interfaceText = [&]() -> std::string {
        if (!n->mi)
            return {};
        for (const auto& i : d.interfaces)
            if (i.number == *n->mi)
                return i.text;
        return {};
    };
    auto give = [&](std::string v) {
        if (v.empty())
            return PropertyStatus::NoValue;
        value = std::move(v);
        return PropertyStatus::Ok;
    };
    switch (which) {
    case DeviceProperty::DeviceDesc:
        // The fallback order is fixed text for root hubs, then a function's interface string, then
        // the product string, then generic text chosen by kind.
        if (n->kind == NodeKind::RootHub)
            return give("USB Root Hub");
        if (n->kind == NodeKind::Function && !interfaceText().empty())
            return give(interfaceText());
        if (!d.product.empty())
            return give(d.product);
        return give(n->kind == NodeKind::Hub ? "USB Hub" : "USB Device");
    case DeviceProperty::FriendlyName: return PropertyStatus::NoValue;
    case DeviceProperty::BusReportedDeviceDesc:
        if (n->kind == NodeKind::Function && !interfaceText().empty())
            return give(interfaceText());
        return give(d.product);
    case DeviceProperty::Manufacturer: return give(d.manufacturer);
    case DeviceProperty::LocationInformation: {
        if (n->kind == NodeKind::RootHub || n->kind == NodeKind::Function)
            return PropertyStatus::NoValue;
        // The hub number is the parent hub's device address, or 0 when the parent is not in the
        // list. Root hubs and functions report no location.
        int hub = 0;
        for (const auto& h : devices_)
            if (h.sysName == d.parentSysName)
                hub = h.deviceAddress;
        return give(formatLocationInfo(d.portNumber, hub));
    }
    case DeviceProperty::Service: {
        if (n->kind == NodeKind::RootHub || n->kind == NodeKind::Hub)
            return give("hub");
        if (n->kind == NodeKind::CompositeParent)
            return give("usb");
        // The first interface of this node bound to a driver other than usbfs names the service;
        // when there is none, the generic service name is given.
        for (const auto& i : d.interfaces)
            if (std::find(n->interfaces.begin(), n->interfaces.end(), i.number) != n->interfaces.end() &&
                !freeOfKernelDriver(i))
                return give(i.driver);
        return give(std::string(kGenericServiceName));
    }
    case DeviceProperty::HardwareId: {
        // bcdDevice is read from bytes 12 and 13 of the device descriptor, or 0 when the
        // descriptor is shorter. For example, vendor 0x1234, product 0x5678, bcdDevice 0x0100 and
        // function 2 give USB\VID_1234&PID_5678&REV_0100&MI_02.
        const std::uint16_t rev =
            d.deviceDescriptor.size() >= 14
                ? static_cast<std::uint16_t>(d.deviceDescriptor[12] | (d.deviceDescriptor[13] << 8))
                : 0;
        if (n->kind == NodeKind::RootHub)
            return give("USB\\ROOT_HUB");
        std::string id = fmt::format("USB\\VID_{:04X}&PID_{:04X}&REV_{:04X}", d.vendorId(), d.productId(), rev);
        if (n->mi)
            id += fmt::format("&MI_{:02d}", *n->mi);
        return give(id);
    }
    }
    return PropertyStatus::NoValue;
}

// Only records the wanted service; nothing on the bus changes until restartDevice runs for the
// same node.
bool DeviceSetup::setServiceProperty(const DevNode& node, std::string_view service)
{
    std::lock_guard lock(mutex_);
    const Node* n = findLocked(node.instanceId);
    if (!n || n->kind == NodeKind::Root)
        return failWith(ENOENT);
    wantedService_[n->instanceId] = std::string(service);
    return true;
}

// Applies and clears a service recorded by setServiceProperty; with none recorded it succeeds
// without touching the bus. The generic service detaches kernel drivers from this node's
// interfaces, and any other service attaches again only those this object detached. The tree is
// refreshed before and after, so it shows the new bindings.
bool DeviceSetup::restartDevice(const DevNode& node)
{
    std::lock_guard lock(mutex_);
    refreshLocked();
    const Node* n = findLocked(node.instanceId);
    if (!n || n->kind == NodeKind::Root)
        return failWith(ENOENT);
    auto wanted = wantedService_.find(n->instanceId);
    if (wanted == wantedService_.end())
        return true;
    const std::string service = wanted->second;
    wantedService_.erase(wanted);
    const UsbDeviceInfo d = devices_[n->device];
    const std::vector<std::uint8_t> interfaces = n->interfaces;
    auto bus = backend();
    bool ok = true;
    for (const auto& i : d.interfaces) {
        if (std::find(interfaces.begin(), interfaces.end(), i.number) == interfaces.end())
            continue;
        if (service == kGenericServiceName) {
            if (freeOfKernelDriver(i))
                continue;
            // NotFound means there was no driver to detach and is not an error. A successful
            // detach records the old driver and the owning device so restoreDetachedDrivers can
            // attach it again.
            const UsbError e = bus->detachKernelDriver(d.sysName, i.number);
            if (e == UsbError::Success) {
                detached_[i.sysName] = i.driver;
                detachedOwner_[i.sysName] = d.sysName;
            } else if (e != UsbError::NotFound) {
                sys::setLastError(toErrno(e));
                ok = false;
            }
        } else if (detached_.count(i.sysName)) {
            const UsbError e = bus->attachKernelDriver(d.sysName, i.number);
            // The record is dropped when attaching succeeded or the driver or device is gone; any
            // other failure keeps the record.
            if (e == UsbError::Success || e == UsbError::NotFound || e == UsbError::NoDevice) {
                detached_.erase(i.sysName);
                detachedOwner_.erase(i.sysName);
            } else {
                sys::setLastError(toErrno(e));
                ok = false;
            }
        }
    }
    refreshLocked();
    return ok;
}

// Attaches every remembered driver again, using the owner's sysfs name and the interface number
// parsed from the interface sysfs name. Busy entries stay; every other result, failures included,
// drops the record. Pending wanted services are discarded.
void DeviceSetup::restoreDetachedDrivers()
{
    std::lock_guard lock(mutex_);
    auto bus = backend();
    for (auto it = detached_.begin(); it != detached_.end();) {
        const std::string owner = detachedOwner_[it->first];
        const UsbError e = bus ? bus->attachKernelDriver(owner, interfaceNumberOf(it->first)) : UsbError::NoDevice;
        if (e == UsbError::Busy) { // still claimed: leave it for a later call
            ++it;
            continue;
        }
        detachedOwner_.erase(it->first);
        it = detached_.erase(it);
    }
    wantedService_.clear();
}

std::map<std::string, std::string> DeviceSetup::detachedDrivers() const
{
    std::lock_guard lock(mutex_);
    return detached_;
}

// Searches the cached tree first and refreshes only when the path is not found, so a newly arrived
// interface can still be opened. The open itself happens after the lock is released.
Handle DeviceSetup::openInterface(std::string_view interfacePath)
{
    std::string sysName;
    std::vector<std::uint8_t> interfaces;
    {
        std::lock_guard lock(mutex_);
        auto find = [&]() -> const Node* {
            for (const auto& n : nodes_)
                if (n->served && n->makerPath == interfacePath)
                    return n.get();
            return nullptr;
        };
        const Node* n = find();
        if (!n) {
            refreshLocked();
            n = find();
        }
        if (!n) {
            sys::setLastError(ENOENT);
            return kInvalidHandle;
        }
        sysName = devices_[n->device].sysName;
        interfaces = n->interfaces;
    }
    UsbError e = UsbError::Success;
    // UsbStack receives the device's sysfs name and the node's interface numbers, so a function's
    // handle covers its whole range.
    const Handle h = UsbStack::instance().open(sysName, interfaces, e);
    if (h == kInvalidHandle)
        sys::setLastError(toErrno(e));
    return h;
}

void DeviceSetup::closeHandle(Handle handle)
{
    UsbStack::instance().close(handle);
}

// Refreshes, then returns a handle naming the hub's sysfs device; only nodes that have a hub path
// can match.
std::optional<HubHandle> DeviceSetup::openHub(std::string_view hubPath)
{
    std::lock_guard lock(mutex_);
    refreshLocked();
    for (const auto& n : nodes_)
        if (!n->hubPath.empty() && n->hubPath == hubPath)
            return HubHandle(devices_[n->device].sysName);
    sys::setLastError(ENOENT);
    return std::nullopt;
}

// Matches the port among devices whose parent is the given hub; the first match wins.
const UsbDeviceInfo* DeviceSetup::deviceOnPortLocked(const std::string& hubSysName, std::uint32_t port) const
{
    for (const auto& d : devices_)
        if (d.parentSysName == hubSysName && d.portNumber == port)
            return &d;
    return nullptr;
}

namespace {
// Shared by both connection-info structures. It resets out, copies at most 18 bytes of the device
// descriptor, and lists the endpoints of alternate setting 0 of every interface as pipes, capped
// at 30.
template <typename Info>
void fillCommon(const UsbDeviceInfo& d, std::uint32_t port, Info& out)
{
    out = Info{};
    out.connectionIndex = port;
    std::copy_n(d.deviceDescriptor.begin(), std::min<std::size_t>(18, d.deviceDescriptor.size()),
                out.deviceDescriptor.begin());
    out.currentConfigurationValue = d.activeConfiguration;
    out.deviceIsHub = d.isHub();
    out.deviceAddress = d.deviceAddress;
    out.connectionStatus = 1;
    const auto walked = walkConfig(d.activeConfigDescriptor());
    for (const auto* i : walked.primaryInterfaces())
        for (const auto& e : i->endpoints)
            if (out.pipeList.size() < 30)
                out.pipeList.push_back({e, 0});
    out.numberOfOpenPipes = static_cast<std::uint32_t>(out.pipeList.size());
}
} // namespace

// An unopened hub gives EBADF and an empty port gives ENODEV; the reported speed is clamped to
// High.
bool DeviceSetup::connectionInfoEx(const HubHandle& hub, std::uint32_t port, NodeConnectionInfoEx& out)
{
    std::lock_guard lock(mutex_);
    const UsbDeviceInfo* d = hub.isOpen() ? deviceOnPortLocked(hub.sysName(), port) : nullptr;
    if (!d)
        return failWith(hub.isOpen() ? ENODEV : EBADF);
    fillCommon(*d, port, out);
    out.speed = static_cast<std::uint8_t>(std::min(d->speed, UsbSpeed::High));
    return true;
}

bool DeviceSetup::connectionInfo(const HubHandle& hub, std::uint32_t port, NodeConnectionInfo& out)
{
    std::lock_guard lock(mutex_);
    const UsbDeviceInfo* d = hub.isOpen() ? deviceOnPortLocked(hub.sysName(), port) : nullptr;
    if (!d)
        return failWith(hub.isOpen() ? ENODEV : EBADF);
    fillCommon(*d, port, out);
    out.lowSpeed = d->speed == UsbSpeed::Low;
    return true;
}

// USB 1.1 and 2.0 are always counted as supported, and 3.0 when bcdUSB is at least 0x0300 or the
// device runs at SuperSpeed or faster. The caller's protocols mask this set.
bool DeviceSetup::connectionInfoExV2(const HubHandle& hub, std::uint32_t port, std::uint32_t protocols,
                                     NodeConnectionInfoExV2& out)
{
    std::lock_guard lock(mutex_);
    const UsbDeviceInfo* d = hub.isOpen() ? deviceOnPortLocked(hub.sysName(), port) : nullptr;
    if (!d)
        return failWith(hub.isOpen() ? ENODEV : EBADF);
    out = {};
    out.connectionIndex = port;
    out.length = 16;
    const std::uint16_t bcdUsb =
        d->deviceDescriptor.size() >= 4
            ? static_cast<std::uint16_t>(d->deviceDescriptor[2] | (d->deviceDescriptor[3] << 8))
            : 0;
    std::uint32_t supported = kProtocolUsb110 | kProtocolUsb200;
    if (bcdUsb >= 0x0300 || d->speed >= UsbSpeed::Super)
        supported |= kProtocolUsb300;
    out.supportedProtocols = protocols & supported;
    if (d->speed >= UsbSpeed::Super)
        out.flags |= kFlagOperatingAtSuperSpeedOrHigher | kFlagSuperSpeedCapableOrHigher;
    if (d->speed >= UsbSpeed::SuperPlus)
        out.flags |= kFlagOperatingAtSuperSpeedPlusOrHigher | kFlagSuperSpeedPlusCapableOrHigher;
    return true;
}

// record begins with the port number in bytes 0 to 3 and a setup packet whose wValue, wIndex and
// wLength sit in bytes 6 to 11; the descriptor is written after the header. Types 1 and 2 come
// from cached descriptors, type 3 is fetched from the device, and any other type gives EPIPE.
bool DeviceSetup::descriptorFromNodeConnection(const HubHandle& hub, std::span<std::uint8_t> record,
                                               std::size_t& bytesReturned)
{
    bytesReturned = 0;
    if (record.size() < kDescriptorRequestHeader)
        return failWith(EINVAL);
    const std::uint16_t wValue = static_cast<std::uint16_t>(record[6] | (record[7] << 8));
    const std::uint16_t wIndex = static_cast<std::uint16_t>(record[8] | (record[9] << 8));
    const std::uint16_t wLength = static_cast<std::uint16_t>(record[10] | (record[11] << 8));
    std::uint32_t port = 0;
    std::memcpy(&port, record.data(), 4);
    std::vector<std::uint8_t> data;
    std::string sysName;
    {
        std::lock_guard lock(mutex_);
        const UsbDeviceInfo* d = hub.isOpen() ? deviceOnPortLocked(hub.sysName(), port) : nullptr;
        if (!d)
            return failWith(hub.isOpen() ? ENODEV : EBADF);
        const std::uint8_t type = wValue >> 8, index = wValue & 0xFF;
        if (type == 1) {
            data = d->deviceDescriptor;
        } else if (type == 2) {
            if (index >= d->configDescriptors.size())
                return failWith(EPIPE);
            data = d->configDescriptors[index];
        } else if (type == 3) {
            // String descriptors are read from the bus after the lock is released; only the sysfs
            // name is taken here.
            sysName = d->sysName;
        } else {
            return failWith(EPIPE);
        }
    }
    if (!sysName.empty()) {
        auto bus = backend();
        const UsbError e = bus ? bus->stringDescriptor(sysName, static_cast<std::uint8_t>(wValue & 0xFF), wIndex, data)
                               : UsbError::NoDevice;
        if (e != UsbError::Success)
            return failWith(toErrno(e));
    }
    // Copies the smallest of the descriptor size, wLength and the room after the header: an
    // 18-byte descriptor with wLength 8 returns 8 bytes plus the header.
    const std::size_t n =
        std::min({data.size(), static_cast<std::size_t>(wLength), record.size() - kDescriptorRequestHeader});
    std::copy_n(data.begin(), n, record.begin() + kDescriptorRequestHeader);
    bytesReturned = kDescriptorRequestHeader + n;
    return true;
}

// Reads the tree as last built, without refreshing; a composite device can give several paths.
std::vector<std::string> DeviceSetup::makerInterfacePathsOf(const std::string& sysName) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& n : nodes_)
        if (n->served && n->kind != NodeKind::Root && devices_[n->device].sysName == sysName)
            out.push_back(n->makerPath);
    return out;
}

// The same lookup over all devices, keyed by the owning device's sysfs name.
std::map<std::string, std::vector<std::string>> DeviceSetup::makerInterfacePaths() const
{
    std::lock_guard lock(mutex_);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& n : nodes_)
        if (n->served && n->kind != NodeKind::Root)
            out[devices_[n->device].sysName].push_back(n->makerPath);
    return out;
}

} // namespace valkyn::usb
