#pragma once
// The process-wide set of endpoint indices (the device model's numbering) that a debug window is
// reading or writing, and the title rule for an endpoint selection. User-interface thread only.
// Two windows may use one index at once: each add is matched by its own remove, and the index is
// free again only when its last user has removed it.
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "engine/usb_endpoints.h"

namespace valkyn {

class EndpointRegistry {
public:
    static EndpointRegistry& instance();

    void add(int index) { busy_.insert(index); }
    // Removes one use of the index; nothing when it has none.
    void remove(int index)
    {
        if (const auto it = busy_.find(index); it != busy_.end())
            busy_.erase(it);
    }
    bool isFree(int index) const { return !busy_.contains(index); }

    using EndpointLookup = std::function<std::optional<EndpointInfo>(int index)>;
    // The title of a selection: "" for none, the endpoint's title for one ("EP: 2 Bulk OUT"), else
    // "{OUT part} - {IN part}" of the last OUT and the last IN endpoint in ascending index order.
    static std::u16string selectionTitle(const std::set<int>& selection);
    static std::u16string selectionTitle(const std::set<int>& selection, const EndpointLookup& lookup);

private:
    std::multiset<int> busy_;
};

} // namespace valkyn
