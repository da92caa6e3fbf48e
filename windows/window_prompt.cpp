/*
 * Queues a message box over the window; the text is converted first, so the queued call owns its
 * copy.
 */
#include "windows/window_prompt.h"

#include "platform/ui/message_boxes.h"

namespace valkyn {

void WindowPrompt::showMessage(const std::u16string& text)
{
    QMetaObject::invokeMethod(
        &context_,
        [window = window_, message = QString::fromStdU16String(text)] { ui::messageBox(window.data(), message); },
        Qt::QueuedConnection);
}

} // namespace valkyn
