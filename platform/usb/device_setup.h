#pragma once
// The device-setup facade: what the device model needs of the operating system's device-setup
// services, configuration manager, device-interface files and hub requests, built over the USB
// backend's view of the bus. It keeps the shapes the device model parses:
//
//   instance id     USB\VID_%04X&PID_%04X\<sysfs name>              (a device)
//                   USB\VID_%04X&PID_%04X&MI_%02d\<sysfs interface>  (a function of a composite device)
//                   USB\ROOT_HUB\<usbN>                              (a root hub)
//   interface path  \\?\USB#VID_%04X&PID_%04X#<sysfs name>#{class}   (&MI_%02d after the PID for a function)
//   location text   Port_#%04d.Hub_#%04d  (port on the parent hub, parent hub's device address)
//
// Device nodes form a tree: the root node, then root hubs, then the devices on their ports (by
// port), and under a composite device its functions (by first interface number). A device is
// composite when its device class is 0 or the interface-association class (EF/02/01) and it has
// more than one interface; a function is one interface, or the interfaces an interface association
// groups.
//
// "Served by the maker's driver" (present on kMakerInterfaceClass) means: a device that is not a hub
// and not composite, or a function of a composite device, whose interfaces are all free of kernel
// drivers (no driver, or usbfs: claimed by a user-space program). An interface bound to any other
// kernel driver means the device (function) is served by that driver, which is then its "service".
//
// Thread: the device model uses the facade on the user-interface thread; the facade also guards its
// own state with a mutex, so the notifier and the shutdown path may call it from other threads.
// Every failing call sets the per-thread last error (platform/sys/last_error.h) to an errno code.
#include "platform/usb/kx790.h"
#include "platform/usb/usb_backend.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn::usb {

inline constexpr std::string_view kMakerInterfaceClass = "{46DD7EB2-E800-4EE4-B3A0-AC8D97B2FC4D}";
inline constexpr std::string_view kHubInterfaceClass = "{F18A0E88-C30C-11D0-8815-00A0C906BED8}";
// The service name a device has while it is free for user-space transfers (no kernel driver).
inline constexpr std::string_view kGenericServiceName = "Stelport_KX7XX";
inline constexpr std::string_view kRootNodeId = "HTREE\\ROOT\\0";

// A device node, named by its instance id (stable while the device stays plugged in).
struct DevNode {
    std::string instanceId;
    friend bool operator==(const DevNode&, const DevNode&) = default;
};

// One member of the present devices of an interface class, in bus order.
struct DeviceInterfaceEntry {
    std::string instanceId;
    std::string interfacePath;
};

enum class DeviceProperty {
    DeviceDesc,            // device description (product text, else "USB Device"; a function: its interface text)
    FriendlyName,          // always absent here (the model falls back to DeviceDesc)
    BusReportedDeviceDesc, // the product string the device reported (a function: interface text, else product)
    Manufacturer,          // the manufacturer string the device reported
    LocationInformation,   // "Port_#%04d.Hub_#%04d" for devices on a hub port; absent for functions and root hubs
    Service,               // kernel driver of the interfaces; kGenericServiceName when none is bound; "hub" for hubs
    HardwareId,            // "USB\VID_%04X&PID_%04X&REV_%04X" (a function: "...&MI_%02d")
};

enum class PropertyStatus {
    Ok,
    NoValue,    // the node has no such property (not a failure of the read)
    NoSuchNode, // the node is not present
};

// Hub connection information as the hub driver's extended request returns it.
struct PipeInfo {
    std::array<std::uint8_t, 7> endpointDescriptor{}; // bLength..bInterval as the device sent it
    std::uint32_t scheduleOffset = 0;
};
struct NodeConnectionInfoEx {
    std::uint32_t connectionIndex = 0;
    std::array<std::uint8_t, 18> deviceDescriptor{};
    std::uint8_t currentConfigurationValue = 0;
    std::uint8_t speed = 0; // 0 low, 1 full, 2 high (a SuperSpeed device also says 2 here; see V2)
    bool deviceIsHub = false;
    std::uint16_t deviceAddress = 0;
    std::uint32_t numberOfOpenPipes = 0;
    std::uint32_t connectionStatus = 0; // 1 = device connected
    std::vector<PipeInfo>
        pipeList; // alternate setting 0 of every interface of the active configuration, in order; at most 30
};
// The plain request: lowSpeed instead of speed.
struct NodeConnectionInfo {
    std::uint32_t connectionIndex = 0;
    std::array<std::uint8_t, 18> deviceDescriptor{};
    std::uint8_t currentConfigurationValue = 0;
    bool lowSpeed = false;
    bool deviceIsHub = false;
    std::uint16_t deviceAddress = 0;
    std::uint32_t numberOfOpenPipes = 0;
    std::uint32_t connectionStatus = 0;
    std::vector<PipeInfo> pipeList;
};
// The extended version 2 request (a 16-byte record).
inline constexpr std::uint32_t kProtocolUsb110 = 1, kProtocolUsb200 = 2, kProtocolUsb300 = 4;
inline constexpr std::uint32_t kFlagOperatingAtSuperSpeedOrHigher = 1;
inline constexpr std::uint32_t kFlagSuperSpeedCapableOrHigher = 2;
inline constexpr std::uint32_t kFlagOperatingAtSuperSpeedPlusOrHigher = 4;
inline constexpr std::uint32_t kFlagSuperSpeedPlusCapableOrHigher = 8;
struct NodeConnectionInfoExV2 {
    std::uint32_t connectionIndex = 0;
    std::uint32_t length = 16; // bytes of the answer
    std::uint32_t supportedProtocols = 0;
    std::uint32_t flags = 0;
};

// An open hub (the counterpart of a handle on the hub's interface path). Move-only; closed when
// destroyed.
class HubHandle {
public:
    HubHandle() = default;
    const std::string& sysName() const { return sysName_; }
    bool isOpen() const { return !sysName_.empty(); }

private:
    friend class DeviceSetup;
    explicit HubHandle(std::string sysName) : sysName_(std::move(sysName)) {}
    std::string sysName_;
};

// Size of the request record in front of the data of a descriptor request:
// u32 connection index, u8 bmRequest, u8 bRequest, u16 wValue, u16 wIndex, u16 wLength.
inline constexpr std::size_t kDescriptorRequestHeader = 12;

class DeviceSetup {
public:
    // backend null: follow UsbStack::instance()'s backend. Opens always go through UsbStack, so a
    // facade with its own backend should be given the stack's backend too.
    explicit DeviceSetup(std::shared_ptr<UsbBackend> backend);
    ~DeviceSetup();
    DeviceSetup(const DeviceSetup&) = delete;
    DeviceSetup& operator=(const DeviceSetup&) = delete;

    // The process-wide facade over UsbStack::instance()'s backend (made on first use, any thread).
    static DeviceSetup& instance();

    // ---- device-setup services --------------------------------------------------------------
    // Reads the bus anew and lists the present devices of an interface class (kMakerInterfaceClass
    // or kHubInterfaceClass; any other class lists nothing), in bus order. Blocks on sysfs reads.
    // nullopt (last error EIO) when the bus cannot be read at all.
    std::optional<std::vector<DeviceInterfaceEntry>> presentInterfaces(std::string_view interfaceClass);
    // Every present node whose instance id begins with the enumerator ("USB"), in tree order.
    std::vector<DevNode> presentDevices(std::string_view enumerator);
    // The node of exactly this instance id (case-sensitive) when it is present; else nullopt (ENOENT).
    std::optional<DevNode> deviceInfo(std::string_view instanceId);

    // ---- configuration manager --------------------------------------------------------------
    DevNode root() const { return DevNode{std::string(kRootNodeId)}; }
    // Tree walk over the last bus reading (presentInterfaces/refresh read it anew). nullopt at the
    // end (no child / sibling / parent) or when the node is not present.
    std::optional<DevNode> firstChild(const DevNode& node);
    std::optional<DevNode> nextSibling(const DevNode& node);
    std::optional<DevNode> parent(const DevNode& node);
    // A registry property of a node.
    PropertyStatus property(const DevNode& node, DeviceProperty which, std::string& value);
    // Re-reads the bus (what the walk and properties see).
    bool refresh();

    // Driver binding. setServiceProperty records the service the node should have; restartDevice
    // makes it so: kGenericServiceName detaches the kernel drivers of the node's interfaces (they are
    // remembered), any other name attaches again the drivers that this process detached from the
    // node. Both return false with the last error set on failure. restartDevice of a node that
    // never had a service set is a plain success.
    bool setServiceProperty(const DevNode& node, std::string_view service);
    bool restartDevice(const DevNode& node);
    // Re-attaches every kernel driver this process detached. Idempotent; safe from any thread.
    // Call it after closing device handles (an interface a handle still claims cannot be
    // re-attached). The explicit shutdown after the event loop and the SIGINT/SIGTERM path
    // (shutdown_signals.h) call it.
    void restoreDetachedDrivers();
    // What restoreDetachedDrivers would give back: interface sysfs name → driver.
    std::map<std::string, std::string> detachedDrivers() const;

    // ---- device-interface files -------------------------------------------------------------
    // Opens a device (function) by its interface path for transfers: a KX790 handle, or
    // kInvalidHandle with the last error: ENOENT (no such path), ENODEV (gone), EBUSY (claimed by
    // another program or bound to a kernel driver: the counterpart of "access denied" by an
    // exclusive user), EACCES (no permission on the device node), EIO. Two opens of one path share
    // the device's claim; each handle must be closed.
    Handle openInterface(std::string_view interfacePath);
    void closeHandle(Handle handle);

    // ---- hub requests ---------------------------------------------------------------------
    // Opens a hub by its interface path (kHubInterfaceClass). Fails (ENOENT/ENODEV) when absent.
    std::optional<HubHandle> openHub(std::string_view hubPath);
    // Connection information of the device on a port of the hub. False (last error ENODEV) when no
    // device is connected there.
    bool connectionInfoExV2(const HubHandle& hub, std::uint32_t port, std::uint32_t protocols,
                            NodeConnectionInfoExV2& out);
    bool connectionInfoEx(const HubHandle& hub, std::uint32_t port, NodeConnectionInfoEx& out);
    bool connectionInfo(const HubHandle& hub, std::uint32_t port, NodeConnectionInfo& out);
    // A GET_DESCRIPTOR from the device on a port: `record` is the whole request record (12-byte
    // header, filled by the caller with connection index, wValue, wIndex and wLength, followed by
    // room for the answer); the answer's bytes are written behind the header and `bytesReturned`
    // is 12 + their count (the answer is cut to wLength and to the record's room). Descriptor types
    // 1 (device), 2 (configuration, index = configuration number from 0) and 3 (string, wIndex the
    // language id) are answered. False with the last error when the device refuses (EPIPE) or is not
    // there (ENODEV), or the record is shorter than its header (EINVAL).
    bool descriptorFromNodeConnection(const HubHandle& hub, std::span<std::uint8_t> record, std::size_t& bytesReturned);

    // ---- helpers (also used by the notifier) -------------------------------------------------
    // Interface paths of kMakerInterfaceClass that the device with this sysfs name exposes in the
    // last reading (one per served function).
    std::vector<std::string> makerInterfacePathsOf(const std::string& sysName) const;
    // The same for every device of the last reading: sysfs name → paths.
    std::map<std::string, std::vector<std::string>> makerInterfacePaths() const;
    // The backend given at construction, or (for instance()) UsbStack's current one.
    std::shared_ptr<UsbBackend> backend() const;

    struct Node; // one node of the tree (internal)

private:
    const Node* findLocked(std::string_view instanceId) const;
    bool refreshLocked();
    const UsbDeviceInfo* deviceOnPortLocked(const std::string& hubSysName, std::uint32_t port) const;

    std::shared_ptr<UsbBackend> backend_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Node>> nodes_;         // tree order; nodes_[0] is the root
    std::vector<UsbDeviceInfo> devices_;               // last bus reading
    std::map<std::string, std::string> wantedService_; // instance id → service set, not yet applied
    std::map<std::string, std::string> detached_;      // interface sysfs name → driver it had
    std::map<std::string, std::string> detachedOwner_; // interface sysfs name → device sysfs name
};

// Naming helpers (exact shapes above).
std::string formatDeviceInstanceId(std::uint16_t vid, std::uint16_t pid, const std::string& sysName);
std::string formatFunctionInstanceId(std::uint16_t vid, std::uint16_t pid, int mi, const std::string& interfaceSysName);
std::string formatInterfacePath(std::uint16_t vid, std::uint16_t pid, std::optional<int> mi, const std::string& sysName,
                                std::string_view interfaceClass);
std::string formatLocationInfo(int port, int hub);

} // namespace valkyn::usb
