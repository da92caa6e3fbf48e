/*
 * Maps the index numbering of open pipes to endpoint information, limits it to a composite
 * device's function when the scope asks for that, and builds endpoint titles. Membership of a
 * function comes from the first configuration's interface associations through
 * functionInterfaceCount. The function's endpoint descriptors are then compared with the open
 * pipes through sameEndpoint. A pipe counts only when its address, attributes, maximum packet size
 * and interval all match.
 */
#include "engine/usb_endpoints.h"

#include <algorithm>

#include "platform/usb/config_walk.h"

namespace valkyn {

const std::array<std::u16string_view, 4> EndpointTypeNames = {u"Control", u"Isochronous", u"Bulk", u"Interrupt"};

namespace {

EndpointInfo fromDescriptor(const DEVINFO::EndpointDescriptor& d)
{
    // The number is the low four address bits, the type the low two attribute bits and the
    // direction the top address bit. For example, address 0x82 with attributes 0x02 gives EP 2,
    // bulk, IN.
    return EndpointInfo{static_cast<std::uint8_t>(d.bEndpointAddress() & 0x0F),
                        static_cast<std::uint8_t>(d.bmAttributes() & 3),
                        static_cast<std::uint8_t>(d.bEndpointAddress() >> 7), d.wMaxPacketSize()};
}

// The interfaces of the function in the first configuration, in descriptor order.
template <typename Visit>
void forFunctionInterfaces(const DEVINFO::UsbDeviceDescriptorEx& descriptor, unsigned first, Visit visit)
{
    if (descriptor.configs.empty())
        return;
    const DEVINFO::UsbConfigEntry& config = descriptor.configs.front();
    // The device list's rule (platform/usb), so that a function has the same interfaces there.
    std::vector<usb::WalkedAssociation> associations;
    associations.reserve(config.associations.size());
    for (const auto& iad : config.associations)
        associations.push_back({iad.bFirstInterface(), iad.bInterfaceCount(), 0});
    // A first interface above 255 matches no byte-sized association, so the count falls back to 1;
    // no interface number can equal it either.
    const unsigned count =
        first <= 0xFF ? usb::functionInterfaceCount(associations, static_cast<std::uint8_t>(first)) : 1;
    for (const auto& itf : config.interfaces) {
        const unsigned number = itf.descriptor.bInterfaceNumber();
        // With first 2 and count 3, interfaces 2, 3 and 4 are visited. Every alternate setting of
        // them is visited too, because those entries share the number.
        if (number >= first && number < first + count)
            visit(itf);
    }
}

} // namespace

int endpointCount(const std::optional<std::vector<DEVINFO::EndpointDescriptor>>& pipes)
{
    // The extra index is the default control endpoint, so three pipes give 4 and an empty pipe
    // list still gives 1.
    return pipes ? static_cast<int>(pipes->size()) + 1 : 0;
}

std::optional<EndpointInfo> endpointAtIndex(const std::optional<std::vector<DEVINFO::EndpointDescriptor>>& pipes,
                                            int index, const EndpointScope& scope)
{
    if (!pipes || index < 0 || index > static_cast<int>(pipes->size()))
        return std::nullopt;
    // The last index names the default control endpoint whatever the scope, NoEntry included.
    if (index == static_cast<int>(pipes->size()))
        return kDefaultControlEndpoint;
    const DEVINFO::EndpointDescriptor& pipe = (*pipes)[static_cast<std::size_t>(index)];
    switch (scope.kind) {
    case EndpointScope::Kind::NoEntry: return std::nullopt;
    case EndpointScope::Kind::Plain: return fromDescriptor(pipe);
    case EndpointScope::Kind::Function:
        for (const auto& d : scope.functionEndpoints)
            if (d.sameEndpoint(pipe))
                return fromDescriptor(pipe);
        return std::nullopt;
    }
    // Reached only with a kind value outside the enumerators.
    return std::nullopt;
}

int findOpenPipeIndex(const std::optional<std::vector<DEVINFO::EndpointDescriptor>>& pipes,
                      const DEVINFO::EndpointDescriptor& descriptor)
{
    if (!pipes)
        return -1;
    for (std::size_t i = 0; i < pipes->size(); ++i)
        if ((*pipes)[i].sameEndpoint(descriptor))
            return static_cast<int>(i);
    return -1;
}

std::vector<DEVINFO::EndpointDescriptor> functionEndpoints(const DEVINFO::UsbDeviceDescriptorEx& descriptor,
                                                           unsigned firstInterface)
{
    std::vector<DEVINFO::EndpointDescriptor> out;
    forFunctionInterfaces(descriptor, firstInterface, [&out](const DEVINFO::UsbInterfaceEntry& itf) {
        out.insert(out.end(), itf.endpoints.begin(), itf.endpoints.end());
    });
    return out;
}

std::set<int> functionInterfaces(const DEVINFO::UsbDeviceDescriptorEx& descriptor, unsigned firstInterface)
{
    std::set<int> out;
    forFunctionInterfaces(descriptor, firstInterface, [&out](const DEVINFO::UsbInterfaceEntry& itf) {
        out.insert(itf.descriptor.bInterfaceNumber());
    });
    return out;
}

std::u16string_view directionText(std::uint8_t direction)
{
    if (direction == kEndpointOut)
        return u"OUT";
    if (direction == kEndpointIn)
        return u"IN";
    return u"OUT/IN";
}

std::u16string_view endpointTypeName(std::uint8_t type)
{
    return type < EndpointTypeNames.size() ? EndpointTypeNames[type] : std::u16string_view{};
}

std::u16string endpointTitle(const EndpointInfo& endpoint)
{
    std::u16string title = u"EP: ";
    // The number is formatted as narrow decimal digits and widened character by character, which
    // works because digits are ASCII.
    const std::string number = std::to_string(endpoint.number);
    title.append(number.begin(), number.end());
    title += u' ';
    title += endpointTypeName(endpoint.type);
    title += u' ';
    title += directionText(endpoint.direction);
    return title;
}

} // namespace valkyn
