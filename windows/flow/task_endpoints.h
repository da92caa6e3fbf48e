#pragma once
// The endpoints a flow task can name: the device's pipes in index order, without the default
// control endpoint, each with the text "EP: %d - %s - %s" (number, type name, direction). A task's
// EndpIndex is a position in this list, not an endpoint index. Qt-free.
#include <optional>
#include <string>
#include <vector>

#include "engine/transfer_records.h"
#include "engine/usb_endpoints.h"

namespace valkyn {

struct TaskEndpoint {
    int index = 0; // the device model's endpoint index
    EndpointInfo info;
    std::u16string text;
};

// From the device model (DevInfoModel::instance()).
std::vector<TaskEndpoint> taskEndpoints();
std::u16string taskEndpointText(const EndpointInfo& info);

// What a task runs on: the list entry at its EndpIndex, none when the device has no such entry.
std::optional<TaskEndpoint> taskEndpointAt(const std::vector<TaskEndpoint>& list, int position);

// The task as it runs on the device: its endpoint text and direction become those of the entry at
// its position, so a task always runs in the direction of the endpoint it names.
TaskInfo taskForEndpoint(const TaskInfo& task, const TaskEndpoint& endpoint);

} // namespace valkyn
