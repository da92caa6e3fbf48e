#include "windows/debug/queued_prompt.h"

#include "platform/ui/message_boxes.h"

#include <QMetaObject>

namespace valkyn {

void QueuedPrompt::showMessage(const std::u16string& text)
{
    QMetaObject::invokeMethod(
        &context_,
        // Runs on the user-interface thread, only while the prompt (and so context_) still exists.
        [this, text = QString::fromStdU16String(text)] { ui::messageBox(parent_.data(), text); }, Qt::QueuedConnection);
}

} // namespace valkyn
