/*
 * Converts worker log texts to UTF-8 and sends them to the owner window or the default route;
 * error texts get the system's description of the last error appended.
 */
#include "engine/worker_log.h"

#include "engine/log.h"
#include "engine/text_utils.h"
#include "platform/sys/last_error.h"

namespace valkyn {

namespace {
constexpr std::size_t kLogBufferChars = 500;
}

void WorkerLog::pushLog(const std::u16string& text) const
{
    if (route_ == Route::Owner)
        valkyn::pushLog(wideToUtf8(text), owner_);
    else
        valkyn::pushLog(wideToUtf8(text));
}

void WorkerLog::logSystemError(std::u16string text) const
{
    // Read first, before any other call can overwrite it.
    const int error = sys::lastError();
    if (text.size() >= kLogBufferChars) {
        if (longText_ == LongText::Refuse) {
            pushLog(u"格式化字符串失败\n");
            return;
        }
        text.resize(kLogBufferChars - 1);
    }
    pushLog(text + utf8ToWide(systemErrorSuffix(error)));
}

} // namespace valkyn
