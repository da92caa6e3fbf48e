/*
 * Keeps one model of the USB devices served by the maker's interface class and of the one device
 * being debugged. enumerateDevices rebuilds the selection list: each entry comes from a test open,
 * device properties, and string descriptors asked of the parent hub, with the kernel's texts
 * filling the gaps. openByInstanceId sets the debugged device's state in order: handle, its own
 * entry, then the hub's connection record and configuration descriptor. The endpoint queries read
 * only that state. Hub requests go through fillRequest records and are checked against the lengths
 * the device reports.
 */
#include "engine/dev_info_model.h"

#include "engine/app_folders.h"
#include "engine/log.h"
#include "engine/text_utils.h"
#include "engine/usb_device_id.h"
#include "platform/sys/last_error.h"
#include "platform/usb/usb_error.h"
#include "platform/usb/usb_stack.h"

#include <algorithm>
#include <cerrno>

namespace valkyn {

// Defined here but neither read nor written by the model in this file.
std::set<int> SelectedEndpoints;

namespace {

// Buffer limits of the texts read from the system, in characters.
constexpr std::size_t kMaxDeviceIdChars = 259;
// Ids longer than this never match in lookUpInterface.
constexpr std::size_t kMaxLookUpIdChars = 199;
constexpr std::size_t kMaxDeviceDescChars = 399;
constexpr std::size_t kMaxPropertyChars = 1023;
constexpr std::size_t kMaxLocationChars = 63;
// The hub's connection record has room for 30 open pipes.
constexpr std::size_t kMaxOpenPipes = 30;

// Request code written into byte 5 of every descriptor request record.
constexpr std::uint8_t kGetDescriptor = 6;
// Bytes asked for in each string descriptor request, whatever the string's real length.
constexpr std::size_t kStringRequestLength = 255;
// The language used when the device's language table holds no entries.
constexpr std::uint16_t kFallbackLanguage = 0x0409;

// Keeps at most `chars` UTF-16 units; shorter text is returned unchanged.
std::u16string cut(std::u16string text, std::size_t chars)
{
    if (text.size() > chars)
        text.resize(chars);
    return text;
}

// Little-endian: v = 0x0302 writes p[0] = 0x02, p[1] = 0x03.
void putWord(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v & 0xFF);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The 12-byte request record in front of a descriptor request's data.
void fillRequest(std::vector<std::uint8_t>& record, unsigned port, std::uint16_t wValue, std::uint16_t wIndex,
                 std::uint16_t wLength)
{
    // The whole record is zeroed, data area included, so a short answer leaves zeros behind the
    // returned bytes.
    std::fill(record.begin(), record.end(), 0);
    // The port number fills bytes 0-3, lowest byte first.
    for (int i = 0; i < 4; ++i)
        record[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(port >> (8 * i));
    record[4] = 0x80;
    record[5] = kGetDescriptor;
    putWord(&record[6], wValue);
    putWord(&record[8], wIndex);
    putWord(&record[10], wLength);
}

} // namespace

// The language of the system's error text follows bIsChinese.
std::u16string openErrorText(int errorCode)
{
    std::u16string text(kOpenFailedText);
    if (errorCode == EBUSY)
        text += kMaybeExclusiveText;
    text += utf8ToWide(usb::usbErrorText(errorCode, bIsChinese.load()));
    return text;
}

DevInfoModel& DevInfoModel::instance()
{
    // The USB stack is made before the model, so that it is destroyed after it: the model's
    // last-resort shutdown at process end may still close a handle through it.
    usb::UsbStack::instance();
    // A function-local static, so C++ builds it once even when first calls race.
    static DevInfoModel model(usb::DeviceSetup::instance());
    return model;
}

// setup_ is declared before binding_, so the facade reference is bound before the binding is built
// over it.
DevInfoModel::DevInfoModel(usb::DeviceSetup& setup) : setup_(setup), binding_(setup) {}

DevInfoModel::~DevInfoModel()
{
    // After an explicit shutdown the handle is already invalid, so this call closes nothing more.
    shutdown();
}

void DevInfoModel::closeHandle()
{
    if (handle_ != usb::kInvalidHandle) {
        setup_.closeHandle(handle_);
        handle_ = usb::kInvalidHandle;
    }
}

void DevInfoModel::shutdown()
{
    // Serialises an explicit shutdown against the destructor's call.
    std::lock_guard lock(shutdownMutex_);
    // The handle closes before the driver is given back, so no handle of this model is open on the
    // device while its driver changes.
    closeHandle();
    // The device that was rebound: the one whose id the binding was given (the debugged device).
    binding_.restorePrevious(binding_.boundInstanceId().empty() ? instanceId_ : binding_.boundInstanceId());
}

// ---- enumeration -----------------------------------------------------------------------------

bool DevInfoModel::enumerateDevices()
{
    // Cleared first, so a failure leaves an empty list.
    devices_.clear();
    const auto present = setup_.presentInterfaces(usb::kMakerInterfaceClass);
    if (!present) {
        selectedIndex_ = -1;
        return false;
    }
    // Skipped ids still use up positions: with 16 present and 2 skipped, only 14 entries are
    // listed.
    const std::size_t members = std::min<std::size_t>(present->size(), kMaxListedDevices);
    for (std::size_t position = 0; position < members; ++position) {
        const std::string& id = (*present)[position].instanceId;
        // Empty ids and ids too long for the device-id buffer are left out.
        if (id.empty() || id.size() > kMaxDeviceIdChars)
            continue;
        DeviceListEntry entry;
        entry.instanceId = utf8ToWide(id);
        // Passing the entry also fills its iProduct/iManufacturer texts, read through the parent
        // hub.
        entry.interfacePath = lookUpInterface(usb::kMakerInterfaceClass, entry.instanceId, &entry);
        entry.composite = parseDeviceIdPieces(entry.instanceId).composite;

        // A test open only; the handle is closed at once and just the outcome is kept.
        const usb::Handle probe = setup_.openInterface(wideToUtf8(entry.interfacePath));
        if (probe == usb::kInvalidHandle) {
            // The error code is read right after the failed open, before another system call can
            // replace it.
            entry.openError = openErrorText(sys::lastError());
        } else {
            entry.handleValid = true;
            setup_.closeHandle(probe);
        }

        readProperties(id, entry);
        const DeviceIdPieces pieces = parseDeviceIdPieces(entry.instanceId);
        entry.vid = pieces.vid;
        entry.pid = pieces.pid;
        entry.mi = pieces.mi;
        devices_.push_back(std::move(entry));
    }
    // A selection beyond the new list is dropped: index 5 over a 3-entry list becomes -1.
    if (selectedIndex_ >= deviceCount())
        selectedIndex_ = -1;
    return true;
}

void DevInfoModel::readProperties(const std::string& instanceId, DeviceListEntry& entry)
{
    // Four properties are read. Each is cut to its buffer limit, and `value` is cleared between
    // reads so no text carries over.
    const usb::DevNode node{instanceId};
    std::string value;
    if (setup_.property(node, usb::DeviceProperty::DeviceDesc, value) == usb::PropertyStatus::Ok)
        entry.deviceDesc = cut(utf8ToWide(value), kMaxDeviceDescChars);
    value.clear();
    // Without the bus-reported description, the manufacturer and location properties are not read
    // and stay empty.
    if (setup_.property(node, usb::DeviceProperty::BusReportedDeviceDesc, value) != usb::PropertyStatus::Ok)
        return;
    entry.busReportedDesc = cut(utf8ToWide(value), kMaxPropertyChars);
    value.clear();
    if (setup_.property(node, usb::DeviceProperty::Manufacturer, value) == usb::PropertyStatus::Ok)
        entry.manufacturer = cut(utf8ToWide(value), kMaxPropertyChars);
    value.clear();
    if (setup_.property(node, usb::DeviceProperty::LocationInformation, value) == usb::PropertyStatus::Ok)
        entry.locationInfo = cut(utf8ToWide(value), kMaxPropertyChars);
}

std::u16string DevInfoModel::lookUpInterface(std::string_view interfaceClass, const std::u16string& instanceId,
                                             DeviceListEntry* entry)
{
    // Returns the interface path of the id, or empty when the class has no such member. With a
    // non-null entry it also fills the entry's string texts.
    std::u16string path;
    const std::string wanted = wideToUtf8(instanceId);
    if (const auto present = setup_.presentInterfaces(interfaceClass)) {
        for (const auto& member : *present) {
            // Compared as UTF-8. A member id longer than 199 characters never matches.
            if (member.instanceId.size() <= kMaxLookUpIdChars && member.instanceId == wanted) {
                path = utf8ToWide(member.interfacePath);
                break;
            }
        }
    }
    // The open path passes null and needs only the path.
    if (!entry)
        return path;

    // Cleared so that any string left unread is empty and can be filled by
    // fallBackToKernelStrings.
    entry->manufacturerString.clear();
    entry->productString.clear();
    // A device with no hub port found goes straight to the kernel's texts.
    if (const std::optional<HubPort> hub = lookUpHubAndPort(instanceId)) {
        const std::optional<usb::HubHandle> handle = setup_.openHub(hub->hubPath);
        // An unopenable hub returns an empty path and skips the kernel fallback.
        if (!handle)
            return {};
        // The connection record carries the device descriptor, which holds the string indices.
        if (const std::optional<usb::NodeConnectionInfoEx> info = readConnectionInfo(*handle, hub->port))
            readStringTexts(*handle, hub->port, *info, *entry);
    } // the hub handle closes here
    fallBackToKernelStrings(instanceId, *entry);
    return path;
}

void DevInfoModel::fallBackToKernelStrings(const std::u16string& instanceId, DeviceListEntry& entry)
{
    // A string the device could not be asked for (no hub above it here, a port that cannot be
    // opened, a refused request) is shown as the kernel read it when the device was enumerated:
    // the product and manufacturer of the device, for a function those of its composite device.
    if (!entry.productString.empty() && !entry.manufacturerString.empty())
        return;
    // For a composite function the texts are taken from its parent, the composite device.
    std::optional<usb::DevNode> node = setup_.deviceInfo(wideToUtf8(instanceId));
    if (node && parseDeviceIdPieces(instanceId).composite)
        node = setup_.parent(*node);
    // No node, or a composite function without a parent: the strings stay as they are.
    if (!node)
        return;
    std::string value;
    // Only empty strings are filled, so a read text or the index-0 text is kept.
    if (entry.productString.empty() &&
        setup_.property(*node, usb::DeviceProperty::BusReportedDeviceDesc, value) == usb::PropertyStatus::Ok)
        entry.productString = cut(utf8ToWide(value), kMaxPropertyChars);
    value.clear();
    if (entry.manufacturerString.empty() &&
        setup_.property(*node, usb::DeviceProperty::Manufacturer, value) == usb::PropertyStatus::Ok)
        entry.manufacturerString = cut(utf8ToWide(value), kMaxPropertyChars);
}

void DevInfoModel::readStringTexts(const usb::HubHandle& hub, unsigned port, const usb::NodeConnectionInfoEx& info,
                                   DeviceListEntry& entry)
{
    // The language table only tells whether the device has strings at all; the strings are then
    // asked for in its first language.
    const std::optional<std::u16string> languages = readStringDescriptor(hub, port, 0, 0);
    // Without a language table both strings stay empty, and the kernel's texts take their place
    // later.
    if (!languages)
        return;
    // The first UTF-16 unit of the table is the first language id.
    const std::uint16_t langId = languages->empty() ? kFallbackLanguage : static_cast<std::uint16_t>((*languages)[0]);
    DEVINFO::DeviceDescriptor device;
    device.bytes = info.deviceDescriptor;
    // Index 0 gives the fixed non-empty text, which the fallback keeps. A failed request gives
    // empty text, which the fallback may fill.
    auto text = [&](std::uint8_t index) -> std::u16string {
        if (index == 0)
            return std::u16string(kNoStringDescriptor);
        return readStringDescriptor(hub, port, index, langId).value_or(std::u16string());
    };
    entry.productString = text(device.iProduct());
    entry.manufacturerString = text(device.iManufacturer());
}

std::optional<DevInfoModel::HubPort> DevInfoModel::lookUpHubAndPort(const std::u16string& instanceId)
{
    // Walks up from the device to the first node whose location namesHubPort accepts; that node's
    // parent is the hub.
    std::optional<usb::DevNode> node = setup_.deviceInfo(wideToUtf8(instanceId));
    if (!node)
        return std::nullopt;
    std::u16string location;
    for (;;) {
        std::string value;
        const usb::PropertyStatus status = setup_.property(*node, usb::DeviceProperty::LocationInformation, value);
        // Only NoSuchNode ends the walk. Any other failed status moves on to the parent.
        if (status == usb::PropertyStatus::NoSuchNode)
            return std::nullopt;
        if (status == usb::PropertyStatus::Ok) {
            location = utf8ToWide(value);
            // A value that does not fit the 64-character buffer is a failed read, not a missing one.
            if (location.size() > kMaxLocationChars)
                return std::nullopt;
            if (namesHubPort(location))
                break;
        }
        node = setup_.parent(*node);
        if (!node)
            return std::nullopt;
    }
    HubPort result;
    // The port comes from the location text found; the hub is the parent of the node that carried
    // it.
    result.port = hubPortFromLocation(location);
    const std::optional<usb::DevNode> hubNode = setup_.parent(*node);
    if (!hubNode)
        return std::nullopt;
    const auto hubs = setup_.presentInterfaces(usb::kHubInterfaceClass);
    if (!hubs)
        return std::nullopt;
    // Hubs are matched by instance id to get the interface path that openHub needs.
    for (const auto& hub : *hubs) {
        if (hub.instanceId == hubNode->instanceId) {
            result.hubPath = hub.interfacePath;
            return result;
        }
    }
    return std::nullopt;
}

// ---- hub requests ----------------------------------------------------------------------------

std::optional<usb::NodeConnectionInfoEx> DevInfoModel::readConnectionInfo(const usb::HubHandle& hub, unsigned port)
{
    // Asks for the V2 record only for its flags. A call that fails or reports fewer than 16 bytes
    // is ignored.
    usb::NodeConnectionInfoExV2 v2;
    v2.connectionIndex = port;
    v2.length = 16;
    v2.supportedProtocols = usb::kProtocolUsb300;
    const bool haveV2 = setup_.connectionInfoExV2(hub, port, usb::kProtocolUsb300, v2) && v2.length >= 16;

    usb::NodeConnectionInfoEx ex;
    // The extended record is preferred; the plain record is used only when it cannot be read.
    if (setup_.connectionInfoEx(hub, port, ex)) {
        // A device reported at speed 2 is raised to 3 when the V2 flags say it runs at super speed
        // or above.
        if (ex.speed == 2 && haveV2 &&
            (v2.flags & (usb::kFlagOperatingAtSuperSpeedOrHigher | usb::kFlagOperatingAtSuperSpeedPlusOrHigher)))
            ex.speed = 3;
    } else {
        usb::NodeConnectionInfo plain;
        if (!setup_.connectionInfo(hub, port, plain))
            return std::nullopt;
        ex.connectionIndex = plain.connectionIndex;
        ex.deviceDescriptor = plain.deviceDescriptor;
        ex.currentConfigurationValue = plain.currentConfigurationValue;
        // The plain record only tells low speed or not, so it gives 0 or 1, never 2 or 3.
        ex.speed = plain.lowSpeed ? 0 : 1;
        ex.deviceIsHub = plain.deviceIsHub;
        ex.deviceAddress = plain.deviceAddress;
        ex.numberOfOpenPipes = plain.numberOfOpenPipes;
        ex.connectionStatus = plain.connectionStatus;
        ex.pipeList = plain.pipeList;
    }
    // The list is cut to the record's room first.
    if (ex.pipeList.size() > kMaxOpenPipes)
        ex.pipeList.resize(kMaxOpenPipes);
    // The pipe count and the list must agree: only listed pipes are ever looked at.
    ex.numberOfOpenPipes = static_cast<std::uint32_t>(std::min<std::size_t>(ex.numberOfOpenPipes, ex.pipeList.size()));
    // Count and list then agree: a count of 5 with 30 listed keeps 5 pipes, and a count of 40 with
    // 12 listed keeps 12.
    ex.pipeList.resize(ex.numberOfOpenPipes);
    return ex;
}

// Two requests: the first 9 bytes give the total length, then the whole descriptor is asked for at
// that length. Any failure gives an empty vector.
std::vector<std::uint8_t> DevInfoModel::readConfigDescriptor(const usb::HubHandle& hub, unsigned port)
{
    constexpr std::size_t header = usb::kDescriptorRequestHeader;
    // The request header plus 9 data bytes.
    std::vector<std::uint8_t> first(header + 9);
    fillRequest(first, port, 0x0200, 0, 9);
    std::size_t returned = 0;
    // The answer must fill the record exactly; a short answer is rejected.
    if (!setup_.descriptorFromNodeConnection(hub, first, returned) || returned != first.size())
        return {};
    // The total length sits in data bytes 2-3, lowest byte first.
    const std::uint16_t total = static_cast<std::uint16_t>(first[header + 2] | (first[header + 3] << 8));
    // A total of 8 or less is rejected.
    if (total <= 8)
        return {};
    // With total = 34, the record is header + 34 bytes.
    std::vector<std::uint8_t> whole(header + total);
    fillRequest(whole, port, 0x0200, 0, total);
    returned = 0;
    if (!setup_.descriptorFromNodeConnection(hub, whole, returned) || returned != whole.size())
        return {};
    // A second answer that states another total is rejected, so the returned bytes always match
    // the length they declare.
    const std::uint16_t again = static_cast<std::uint16_t>(whole[header + 2] | (whole[header + 3] << 8));
    if (again != total)
        return {};
    // Only the descriptor bytes are returned, without the request header.
    return std::vector<std::uint8_t>(whole.begin() + static_cast<std::ptrdiff_t>(header), whole.end());
}

std::optional<std::u16string> DevInfoModel::readStringDescriptor(const usb::HubHandle& hub, unsigned port,
                                                                 std::uint8_t index, std::uint16_t langId)
{
    constexpr std::size_t header = usb::kDescriptorRequestHeader;
    std::vector<std::uint8_t> record(header + kStringRequestLength);
    // The descriptor type is in the high byte and the index in the low byte. Index 0 with language
    // 0 asks for the language table.
    fillRequest(record, port, static_cast<std::uint16_t>(0x0300 + index), langId, kStringRequestLength);
    std::size_t returned = 0;
    if (!setup_.descriptorFromNodeConnection(hub, record, returned))
        return std::nullopt;
    // The answer must hold at least its 2-byte header, be a string descriptor, and be exactly as
    // long as it says, in whole UTF-16 units.
    if (returned < header + 2 || returned > record.size())
        return std::nullopt;
    // The first data byte is the descriptor's own length.
    const std::size_t length = record[header];
    // With length 10, returned must equal header + 10, and the text is 4 units.
    if (record[header + 1] != DEVINFO::kDescString || returned != length + header || length % 2 != 0)
        return std::nullopt;
    std::u16string text;
    // Units are read in pairs, lowest byte first, from after the 2-byte header up to the stated
    // length.
    for (std::size_t i = header + 2; i + 1 < header + length; i += 2)
        text += static_cast<char16_t>(record[i] | (record[i + 1] << 8));
    return text;
}

// ---- opening -----------------------------------------------------------------------------------

DeviceListEntry DevInfoModel::describeOpened(const std::u16string& instanceId) const
{
    // Built from the model's current path and handle, so it must run after both are set. The
    // string texts are left empty here.
    DeviceListEntry entry;
    entry.instanceId = instanceId;
    entry.interfacePath = interfacePath_;
    entry.handleValid = handle_ != usb::kInvalidHandle;
    const DeviceIdPieces pieces = parseDeviceIdPieces(instanceId);
    entry.composite = pieces.composite;
    entry.vid = pieces.vid;
    entry.pid = pieces.pid;
    entry.mi = pieces.mi;
    return entry;
}

void DevInfoModel::openInstance(const std::u16string& instanceId, bool rebind)
{
    if (rebind) {
        // The bind result is not looked at; the open goes ahead either way.
        bindGenericDriver(instanceId);
    } else if (binding_.holdsBinding() && toLowerCase(binding_.boundInstanceId()) == toLowerCase(instanceId)) {
        // The binding holds until the shutdown gives the previous driver back, but a replugged
        // device comes back with its kernel drivers bound: apply the generic service again.
        if (const auto node = binding_.findDevNode(instanceId))
            binding_.setDevNodeService(*node, binding_.genericService());
    }
    // An open through this path always replaces the selection list with the opened device.
    openByInstanceId(instanceId, true);
}

bool DevInfoModel::openSelected()
{
    // Already -1 for any index outside the list, so the element access below stays in range.
    const int index = getSelectedIndex();
    if (index < 0)
        return false;
    return openByInstanceId(devices_[static_cast<std::size_t>(index)].instanceId, false);
}

bool DevInfoModel::openByInstanceId(const std::u16string& requestedId, bool refreshList)
{
    // A copy: the caller's text may live in the list that this open replaces.
    const std::u16string instanceId = requestedId;
    // Recorded even when the open fails below.
    instanceId_ = instanceId;
    const std::string id = wideToUtf8(instanceId);
    // An unknown id returns before the handle or any hub data change.
    if (!setup_.deviceInfo(id))
        return false;

    std::string value;
    // Falls back to the device description when there is no friendly name or it is empty. A failed
    // fallback leaves the display name empty.
    if (setup_.property(usb::DevNode{id}, usb::DeviceProperty::FriendlyName, value) != usb::PropertyStatus::Ok ||
        value.empty()) {
        value.clear();
        setup_.property(usb::DevNode{id}, usb::DeviceProperty::DeviceDesc, value);
    }
    displayName_ = utf8ToWide(value);

    // Null entry: only the path is looked up, and no string descriptors are read.
    interfacePath_ = lookUpInterface(usb::kMakerInterfaceClass, instanceId, nullptr);
    int openError = 0;
    if (!interfacePath_.empty()) {
        // A handle that this open replaces is closed; a transfer still running on it holds its own
        // reference, and any later use of the old value fails cleanly.
        const usb::Handle fresh = setup_.openInterface(wideToUtf8(interfacePath_));
        if (fresh == usb::kInvalidHandle)
            openError = sys::lastError();
        // The new handle is opened before the old one is closed.
        closeHandle();
        handle_ = fresh;
    }

    // The debugged device's own entry, apart from the selection list.
    DeviceListEntry entry = describeOpened(instanceId);
    if (!entry.handleValid)
        entry.openError = openErrorText(openError != 0 ? openError : ENOENT);
    readProperties(id, entry);
    // This path reads no string descriptors, so the texts come from the list entry of the same id,
    // when there is one.
    if (!refreshList) {
        const auto listed = std::find_if(devices_.begin(), devices_.end(),
                                         [&](const DeviceListEntry& e) { return e.instanceId == instanceId; });
        if (listed != devices_.end()) {
            entry.manufacturerString = listed->manufacturerString;
            entry.productString = listed->productString;
        }
    }
    // Set even when the open returns false below.
    debugged_ = entry;
    if (refreshList) {
        // The list becomes just this entry, selected.
        devices_.assign(1, entry);
        selectedIndex_ = 0;
    }
    if (interfacePath_.empty())
        return false;

    // The hub data describe the device just opened, or nothing.
    hubPath_.clear();
    hubPort_ = 0;
    nodeInfo_.reset();
    configDescriptor_.clear();
    if (const std::optional<HubPort> hub = lookUpHubAndPort(instanceId)) {
        const std::optional<usb::HubHandle> handle = setup_.openHub(hub->hubPath);
        // Returns false with the hub data already cleared.
        if (!handle)
            return false;
        hubPath_ = utf8ToWide(hub->hubPath);
        hubPort_ = hub->port;
        nodeInfo_ = readConnectionInfo(*handle, hub->port);
        configDescriptor_ = readConfigDescriptor(*handle, hub->port);
    }
    return true;
}

// ---- selection list ------------------------------------------------------------------------------

std::optional<DeviceListEntry> DevInfoModel::getDevice(int index) const
{
    if (index < 0 || index >= deviceCount())
        return std::nullopt;
    return devices_[static_cast<std::size_t>(index)];
}

int DevInfoModel::getSelectedIndex() const
{
    // Checked again here because a later enumeration may shrink the list under a stored index.
    return selectedIndex_ >= 0 && selectedIndex_ < deviceCount() ? selectedIndex_ : -1;
}

void DevInfoModel::setSelectedIndex(int index)
{
    // Out-of-range indices, negative ones included, store -1.
    selectedIndex_ = index >= 0 && index < deviceCount() ? index : -1;
}

// ---- endpoints ---------------------------------------------------------------------------------

std::uint8_t DevInfoModel::getSpeed() const
{
    // 0 without a connection record, the same value as low speed.
    return nodeInfo_ ? nodeInfo_->speed : 0;
}

std::optional<std::vector<DEVINFO::EndpointDescriptor>> DevInfoModel::openPipes() const
{
    // None, rather than an empty list, tells the endpoint helpers there is no connection
    // information.
    if (!nodeInfo_)
        return std::nullopt;
    std::vector<DEVINFO::EndpointDescriptor> pipes;
    pipes.reserve(nodeInfo_->pipeList.size());
    for (const usb::PipeInfo& pipe : nodeInfo_->pipeList)
        pipes.push_back(DEVINFO::EndpointDescriptor{pipe.endpointDescriptor});
    return pipes;
}

EndpointScope DevInfoModel::endpointScope() const
{
    // An empty scope before any open.
    if (!debugged_)
        return {};
    if (!debugged_->composite)
        return {EndpointScope::Kind::Plain, {}};
    // A composite function sees only the endpoints of its own interfaces, taken from the
    // configuration descriptor.
    return {EndpointScope::Kind::Function, getFunctionEndpoints()};
}

int DevInfoModel::getEndpointCount() const
{
    // Each endpoint query rebuilds the pipe list from the stored connection record.
    return endpointCount(openPipes());
}

std::optional<EndpointInfo> DevInfoModel::getEndpoint(int index) const
{
    return endpointAtIndex(openPipes(), index, endpointScope());
}

std::u16string DevInfoModel::endpointTitle(int index) const
{
    const std::optional<EndpointInfo> endpoint = getEndpoint(index);
    return endpoint ? valkyn::endpointTitle(*endpoint) : std::u16string();
}

int DevInfoModel::findOpenPipeIndex(const DEVINFO::EndpointDescriptor& descriptor) const
{
    return valkyn::findOpenPipeIndex(openPipes(), descriptor);
}

DEVINFO::UsbDeviceDescriptorEx DevInfoModel::parseConfigDescriptor() const
{
    // The stored bytes are parsed on each call, with parse errors traced through traceLastError.
    return DEVINFO::parseConfigDescriptor(configDescriptor_,
                                          [](const char* file, int line) { traceLastError(file, line); });
}

std::vector<DEVINFO::EndpointDescriptor> DevInfoModel::getFunctionEndpoints() const
{
    if (!debugged_ || !debugged_->composite)
        return {};
    // The leading decimal of the MI_ text is taken as the function's interface number.
    return functionEndpoints(parseConfigDescriptor(), leadingDecimal(debugged_->mi));
}

std::set<int> DevInfoModel::getFunctionInterfaces() const
{
    if (!debugged_ || !debugged_->composite)
        return {};
    // Empty for a plain device or before any open, like getFunctionEndpoints.
    return functionInterfaces(parseConfigDescriptor(), leadingDecimal(debugged_->mi));
}

} // namespace valkyn
