/*
 * Lists the current device's endpoints from the DevInfoModel instance, each with its text for
 * display, and gives a task an endpoint's text and direction before it runs.
 */
#include "windows/flow/task_endpoints.h"

#include "engine/dev_info_model.h"
#include "engine/text_utils.h"

namespace valkyn {

std::u16string taskEndpointText(const EndpointInfo& info)
{
    const std::u16string_view type = info.type < EndpointTypeNames.size() ? EndpointTypeNames[info.type] : u"";
    // An endpoint that is neither In nor Out reads "OUT/IN"; a type index beyond EndpointTypeNames
    // gives an empty name.
    const char16_t* dir = info.direction == kEndpointOut ? u"OUT" : info.direction == kEndpointIn ? u"IN" : u"OUT/IN";
    return formatString("EP: {} - {} - {}", static_cast<int>(info.number), std::u16string(type), std::u16string(dir));
}

std::vector<TaskEndpoint> taskEndpoints()
{
    const DevInfoModel& model = DevInfoModel::instance();
    std::vector<TaskEndpoint> list;
    const int last = model.getEndpointCount() - 2; // the default control endpoint is left out
    for (int i = 0; i <= last; ++i) {
        const auto info = model.getEndpoint(i);
        // Indices without info are skipped, so a position in the list may differ from the model
        // index stored in TaskEndpoint.
        if (info)
            list.push_back(TaskEndpoint{i, *info, taskEndpointText(*info)});
    }
    return list;
}

std::optional<TaskEndpoint> taskEndpointAt(const std::vector<TaskEndpoint>& list, int position)
{
    if (position < 0 || position >= static_cast<int>(list.size()))
        return std::nullopt;
    return list[static_cast<std::size_t>(position)];
}

TaskInfo taskForEndpoint(const TaskInfo& task, const TaskEndpoint& endpoint)
{
    TaskInfo run = task;
    run.EndpDesc = endpoint.text;
    // An In endpoint makes direction 1; every other endpoint makes it 0.
    run.direction = endpoint.info.direction == kEndpointIn ? 1 : 0;
    return run;
}

} // namespace valkyn
