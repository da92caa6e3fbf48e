#pragma once
// The one process-wide model of USB devices: it lists the devices the maker's driver serves, opens
// the device being debugged, reads its parent hub's connection information and configuration
// descriptor, and answers every window's questions about endpoints by endpoint index. Every driver
// library call takes the handle this model opened (getHandle).
//
// Texts are wide (std::u16string, UTF-16) like every other text of the engine; the device-setup
// facade's UTF-8 texts are converted once, here.
//
// Two device entries are kept apart:
//  - the selection list (`devices` and `selectedIndex`), which the selection dialog re-enumerates
//    and moves at will; an index outside the list means nothing is selected;
//  - the debugged device's own entry, fixed when the device is opened. Endpoints, the composite
//    function and the device pane are always worked out from this entry, so a later enumeration (or
//    a shorter list) never changes what the open debug windows talk to.
//
// Threads: the user-interface thread only, except instance() (safe for a first call from any
// thread) and shutdown() (serialised with itself). No lock is held across facade calls.
//
// At process end the application calls shutdown() explicitly after its event loop (the signal
// watcher of platform/usb/shutdown_signals.h makes SIGINT/SIGTERM end the loop), then
// usb::shutdownUsb(); the destructor calls shutdown() again as a last resort (it is idempotent).
#include "engine/driver_binding.h"
#include "engine/usb_descriptors.h"
#include "engine/usb_endpoints.h"
#include "platform/usb/device_setup.h"
#include "platform/usb/kx790.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

inline constexpr std::u16string_view kMakerInterfaceClass = u"{46DD7EB2-E800-4EE4-B3A0-AC8D97B2FC4D}";
inline constexpr std::u16string_view kHubInterfaceClass = u"{F18A0E88-C30C-11D0-8815-00A0C906BED8}";
// At most this many devices of the interface class are listed.
inline constexpr int kMaxListedDevices = 16;

inline constexpr std::u16string_view kNoStringDescriptor = u"No String Descriptor";
inline constexpr std::u16string_view kOpenFailedText = u"设备句柄获取失败：";
inline constexpr std::u16string_view kMaybeExclusiveText = u"设备可能被独占，";

// One enumerated device.
struct DeviceListEntry {
    std::u16string instanceId;
    std::u16string interfacePath;
    // Texts of iManufacturer / iProduct: "No String Descriptor" when the index is 0, empty when the
    // language table cannot be read (or the string request failed).
    std::u16string manufacturerString;
    std::u16string productString;
    std::u16string deviceDesc;      // device description property
    std::u16string busReportedDesc; // bus-reported description property
    std::u16string manufacturer;    // manufacturer property
    std::u16string locationInfo;    // location-information property ("Port_#0003.Hub_#0002")
    std::u16string vid, pid, mi;    // texts behind "VID_", "PID_", "MI_" in the instance id
    std::u16string openError;       // text of a failed open, empty otherwise
    // Whether the device could be opened while enumerating. The handle of that test open is closed
    // at once (it would otherwise keep the device claimed); only the outcome is kept.
    bool handleValid = false;
    bool composite = false; // a function of a composite device (a piece of the id begins "MI_")
};

// The endpoint indices chosen for the next debug window (device pane, endpoint selection dialogs);
// user-interface thread only.
extern std::set<int> SelectedEndpoints;

class DevInfoModel {
public:
    // The process-wide model over the process-wide facade, made on first use.
    static DevInfoModel& instance();

    // A model of its own over a facade (tests).
    explicit DevInfoModel(usb::DeviceSetup& setup);
    ~DevInfoModel();
    DevInfoModel(const DevInfoModel&) = delete;
    DevInfoModel& operator=(const DevInfoModel&) = delete;

    // ---- the device being debugged -------------------------------------------------------------
    usb::Handle getHandle() const { return handle_; }
    bool hasHandle() const { return handle_ != usb::kInvalidHandle; }
    void closeHandle();

    // Binds first when `rebind` is set (result not looked at), then openByInstanceId(id, true).
    // Callers test getHandle(). While this process holds a binding for the device, a reopen applies
    // it again: a replugged device comes back with its kernel drivers bound.
    void openInstance(const std::u16string& instanceId, bool rebind);
    // False when nothing is selected; else openByInstanceId(selected entry's id, false).
    bool openSelected();
    bool openByInstanceId(const std::u16string& instanceId, bool refreshList);

    const std::u16string& getInstanceId() const { return instanceId_; }
    const std::u16string& getInterfacePath() const { return interfacePath_; }
    std::u16string getDisplayName() const { return displayName_; }
    const std::u16string& getHubPath() const { return hubPath_; }
    unsigned getHubPort() const { return hubPort_; }
    // 0 low, 1 full, 2 high, 3 super speed; 0 while there is no connection information.
    std::uint8_t getSpeed() const;
    // The hub's connection record of the debugged device's port, when it could be read.
    const std::optional<usb::NodeConnectionInfoEx>& getNodeConnectionInfo() const { return nodeInfo_; }
    // The whole configuration descriptor as the device sent it (empty when it could not be read).
    const std::vector<std::uint8_t>& getConfigDescriptor() const { return configDescriptor_; }
    // The debugged device's own entry (see the file comment); none before the first open.
    const std::optional<DeviceListEntry>& getDebuggedDevice() const { return debugged_; }

    // ---- the selection list --------------------------------------------------------------------
    // Rebuilds the list (at most 16 devices). False, with an empty list, when the system cannot give
    // the devices of the interface class.
    bool enumerateDevices();
    const std::vector<DeviceListEntry>& devices() const { return devices_; }
    int deviceCount() const { return static_cast<int>(devices_.size()); }
    // The entry at an index; none outside the list.
    std::optional<DeviceListEntry> getDevice(int index) const;
    // -1 when nothing is selected; never an index outside the list.
    int getSelectedIndex() const;
    // An index outside the list selects nothing.
    void setSelectedIndex(int index);
    std::optional<DeviceListEntry> getSelectedDevice() const { return getDevice(getSelectedIndex()); }

    // ---- endpoints by index --------------------------------------------------------------------
    // Open pipes + 1 (the default control endpoint is last), or 0 without connection information.
    int getEndpointCount() const;
    // The endpoint at an index, or none (out of range, no information, not the debugged function's).
    std::optional<EndpointInfo> getEndpoint(int index) const;
    // "EP: %d %s " + "OUT"/"IN"/"OUT/IN"; empty when the index gives no endpoint.
    std::u16string endpointTitle(int index) const;
    // Index of the first open pipe equal to the descriptor (address, attributes, maximum packet
    // size, interval); -1 when none.
    int findOpenPipeIndex(const DEVINFO::EndpointDescriptor& descriptor) const;
    // The stored configuration descriptor parsed anew (empty without one).
    DEVINFO::UsbDeviceDescriptorEx parseConfigDescriptor() const;
    // Endpoint descriptors / interface numbers of the debugged function of a composite device;
    // empty when the debugged entry is not composite or nothing is open.
    std::vector<DEVINFO::EndpointDescriptor> getFunctionEndpoints() const;
    std::set<int> getFunctionInterfaces() const;

    // ---- driver binding ------------------------------------------------------------------------
    bool bindGenericDriver(const std::u16string& instanceId) { return binding_.bindGenericDriver(instanceId); }
    const std::u16string& genericService() const { return binding_.genericService(); }
    const std::u16string& previousService() const { return binding_.previousService(); }

    // Closes the device handle and, when this process rebound the device, gives it its previous
    // driver back. Idempotent; the application calls it after its event loop.
    void shutdown();

private:
    struct HubPort {
        std::string hubPath; // UTF-8, as the facade names it
        unsigned port = 0;
    };
    struct PortData {
        std::optional<usb::NodeConnectionInfoEx> info;
        std::u16string manufacturerString, productString;
    };

    std::u16string lookUpInterface(std::string_view interfaceClass, const std::u16string& instanceId,
                                   DeviceListEntry* entry);
    std::optional<HubPort> lookUpHubAndPort(const std::u16string& instanceId);
    std::optional<usb::NodeConnectionInfoEx> readConnectionInfo(const usb::HubHandle& hub, unsigned port);
    std::vector<std::uint8_t> readConfigDescriptor(const usb::HubHandle& hub, unsigned port);
    std::optional<std::u16string> readStringDescriptor(const usb::HubHandle& hub, unsigned port, std::uint8_t index,
                                                       std::uint16_t langId);
    // The kernel's product and manufacturer texts for the strings that could not be read.
    void fallBackToKernelStrings(const std::u16string& instanceId, DeviceListEntry& entry);
    void readStringTexts(const usb::HubHandle& hub, unsigned port, const usb::NodeConnectionInfoEx& info,
                         DeviceListEntry& entry);
    void readProperties(const std::string& instanceId, DeviceListEntry& entry);
    DeviceListEntry describeOpened(const std::u16string& instanceId) const;
    EndpointScope endpointScope() const;
    std::optional<std::vector<DEVINFO::EndpointDescriptor>> openPipes() const;

    usb::DeviceSetup& setup_;
    DriverBinding binding_;

    std::u16string instanceId_;
    std::u16string displayName_;
    std::u16string interfacePath_;
    usb::Handle handle_ = usb::kInvalidHandle;
    std::u16string hubPath_;
    unsigned hubPort_ = 0;
    std::optional<usb::NodeConnectionInfoEx> nodeInfo_;
    std::vector<std::uint8_t> configDescriptor_;
    std::optional<DeviceListEntry> debugged_;

    std::vector<DeviceListEntry> devices_;
    int selectedIndex_ = -1;

    std::mutex shutdownMutex_;
};

// The open-error text of a failed open: "设备句柄获取失败：", then "设备可能被独占，" when another
// program holds the device (EBUSY), then the system's text of the error.
std::u16string openErrorText(int errorCode);

} // namespace valkyn
