/*
 * Queues a message box onto the context object's thread; the text is converted first, so the
 * queued call keeps its own copy.
 */
#include "windows/queued_prompt.h"

#include "platform/ui/message_boxes.h"

#include <QMetaObject>

namespace valkyn {

void QueuedPrompt::showMessage(const std::u16string& text)
{
    QMetaObject::invokeMethod(
        &context_,
        [parent = parent_, text = QString::fromStdU16String(text)] { ui::messageBox(parent.data(), text); },
        Qt::QueuedConnection);
}

} // namespace valkyn
