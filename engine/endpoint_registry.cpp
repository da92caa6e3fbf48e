/*
 * Builds endpoint-selection titles by looking up each index, by default in the device model, and
 * hands out the one process-wide registry.
 */
#include "engine/endpoint_registry.h"

#include "engine/engine_device.h"
#include "engine/text_utils.h"

namespace valkyn {

EndpointRegistry& EndpointRegistry::instance()
{
    static EndpointRegistry registry;
    return registry;
}

std::u16string EndpointRegistry::selectionTitle(const std::set<int>& selection)
{
    return selectionTitle(selection, endpointAtModelIndex);
}

std::u16string EndpointRegistry::selectionTitle(const std::set<int>& selection, const EndpointLookup& lookup)
{
    if (selection.empty())
        return {};
    if (selection.size() == 1) {
        const auto endpoint = lookup(*selection.begin());
        return endpoint ? endpointTitle(*endpoint) : std::u16string();
    }
    // Each OUT or IN endpoint overwrites its part, so the highest index of each direction wins;
    // indices the lookup misses are skipped.
    std::u16string outPart, inPart;
    for (int index : selection) {
        const auto endpoint = lookup(index);
        if (!endpoint)
            continue;
        if (endpoint->direction == kEndpointOut)
            outPart = formatString("EP: {} {} OUT", endpoint->number, endpointTypeName(endpoint->type));
        else if (endpoint->direction == kEndpointIn)
            inPart = formatString("EP: {} {} IN", endpoint->number, endpointTypeName(endpoint->type));
    }
    // A selection without any IN endpoint still gets the separator, e.g. "EP: 1 Bulk OUT - ".
    return outPart + u" - " + inPart;
}

} // namespace valkyn
