/*
 * Parses a raw USB configuration descriptor into interfaces (every alternate setting, each with
 * its endpoints) and interface associations, then groups the interfaces into functions. walkConfig
 * produces the WalkedConfig that everything else reads. primaryInterfaces keeps alternate setting
 * 0. functionInterfaceCount and functionInterfaces derive each function's range, and
 * functionFirstInterfaces builds on that range. isComposite combines the device class with the
 * number of primary interfaces.
 */
#include "platform/usb/config_walk.h"

#include <algorithm>
#include <set>

namespace valkyn::usb {

std::vector<const WalkedInterface*> WalkedConfig::primaryInterfaces() const
{
    std::vector<const WalkedInterface*> out;
    for (const auto& i : interfaces)
        if (i.alternate == 0)
            out.push_back(&i);
    return out;
}

WalkedConfig walkConfig(std::span<const std::uint8_t> config)
{
    WalkedConfig out;
    // Input shorter than a configuration header, or not of descriptor type 2 (configuration),
    // gives an empty result with configurationValue 0.
    if (config.size() < 9 || config[1] != 2)
        return out;
    out.configurationValue = config[5];
    // wTotalLength is clamped to the bytes actually given, so a header claiming 256 bytes over a
    // 60-byte span walks only 60.
    const std::size_t total = std::min<std::size_t>(config.size(), config[2] | (config[3] << 8));
    std::size_t pos = 0;
    WalkedInterface* current = nullptr;
    while (pos + 2 <= total) {
        const std::size_t len = config[pos];
        const std::uint8_t type = config[pos + 1];
        // A length below 2 would never advance pos, and a descriptor running past total is
        // truncated; both end the walk and keep what was already read.
        if (len < 2 || pos + len > total)
            break;
        const std::uint8_t* d = config.data() + pos;
        if (type == 4 && len >= 9) {
            WalkedInterface i;
            i.number = d[2];
            i.alternate = d[3];
            i.interfaceClass = d[5];
            i.interfaceSubClass = d[6];
            i.interfaceProtocol = d[7];
            i.iInterface = d[8];
            out.interfaces.push_back(i);
            // The endpoints that follow belong to this alternate setting until the next interface
            // descriptor; endpoints seen before any interface are dropped.
            current = &out.interfaces.back();
        } else if (type == 5 && len >= 7 && current) {
            std::array<std::uint8_t, 7> e{};
            std::copy(d, d + 7, e.begin());
            // Only the 7 standard endpoint bytes are kept, so the stored length is forced to 7
            // even when the descriptor carried extra bytes.
            e[0] = 7;
            current->endpoints.push_back(e);
        } else if (type == 11 && len >= 8) {
            out.associations.push_back({d[2], d[3], d[4]});
        }
        pos += len;
    }
    return out;
}

unsigned functionInterfaceCount(std::span<const WalkedAssociation> associations, std::uint8_t first)
{
    for (const auto& a : associations)
        if (a.firstInterface == first)
            return a.count;
    return 1;
}

std::vector<std::uint8_t> functionInterfaces(const WalkedConfig& config, std::uint8_t first)
{
    const unsigned count = functionInterfaceCount(config.associations, first);
    std::set<std::uint8_t> present;
    for (const auto* i : config.primaryInterfaces())
        if (i->number >= first && i->number < first + count)
            present.insert(i->number);
    return {present.begin(), present.end()};
}

bool isComposite(std::span<const std::uint8_t> deviceDescriptor, const WalkedConfig& config)
{
    if (deviceDescriptor.size() < 7)
        return false;
    // The class is 0 (defined per interface) or the class 0xEF, subclass 0x02, protocol 0x01
    // triple; one primary interface alone is never composite.
    const bool classOk = deviceDescriptor[4] == 0 ||
                         (deviceDescriptor[4] == 0xEF && deviceDescriptor[5] == 0x02 && deviceDescriptor[6] == 0x01);
    return classOk && config.primaryInterfaces().size() > 1;
}

std::vector<std::uint8_t> functionFirstInterfaces(const WalkedConfig& config)
{
    std::vector<std::uint8_t> out;
    std::set<std::uint8_t> covered;
    for (const auto* i : config.primaryInterfaces()) {
        // Interfaces already inside an earlier function's range are skipped: with an association
        // covering 0 and 1 and interfaces 0, 1 and 2, the result is {0, 2}.
        if (covered.count(i->number))
            continue;
        out.push_back(i->number);
        for (auto n : functionInterfaces(config, i->number))
            covered.insert(n);
    }
    return out;
}

} // namespace valkyn::usb
