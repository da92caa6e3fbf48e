/*
 * Sends the update log's lines from the temp folder to the output pane, doing nothing while no
 * temp folder is set.
 */
#include "app/update_log_report.h"

#include "engine/app_folders.h"
#include "engine/log.h"
#include "online/update_installer.h"

namespace valkyn {

void reportUpdateLog()
{
    if (TempFolder().empty())
        return;
    for (const std::string& line : takeUpdateLog(TempFolder() / UpdateLogName))
        logToOutputText(line);
}

} // namespace valkyn
