/*
 * Shows message boxes through whichever MessageBoxes is installed: QtMessageBoxes, built on a
 * modal QMessageBox, unless setMessageBoxes put a replacement in its place. The free function
 * messageBox forwards every call to the installed object. The enums are turned into Qt's icon and
 * standard-button values, and the button the user pressed is turned back into a MsgResult.
 */
#include "platform/ui/message_boxes.h"

#include "platform/ui/replaceable.h"

#include <QMessageBox>

namespace valkyn::ui {
namespace {

class QtMessageBoxes final : public MessageBoxes {
public:
    MsgResult show(QWidget* parent, const QString& text, const QString& caption, MsgIcon icon,
                   MsgButtons buttons) override
    {
        QMessageBox box(parent);
        box.setWindowTitle(caption);
        // Shown as it stands: a text with "<" or a line break is no markup.
        box.setTextFormat(Qt::PlainText);
        box.setText(text);
        switch (icon) {
        case MsgIcon::None: box.setIcon(QMessageBox::NoIcon); break;
        case MsgIcon::Information: box.setIcon(QMessageBox::Information); break;
        case MsgIcon::Warning: box.setIcon(QMessageBox::Warning); break;
        case MsgIcon::Critical: box.setIcon(QMessageBox::Critical); break;
        case MsgIcon::Question: box.setIcon(QMessageBox::Question); break;
        }
        switch (buttons) {
        case MsgButtons::Ok: box.setStandardButtons(QMessageBox::Ok); break;
        case MsgButtons::OkCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
        case MsgButtons::YesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
        case MsgButtons::YesNoCancel:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            break;
        case MsgButtons::RetryCancel: box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel); break;
        }
        // exec returns the StandardButton that was pressed.
        switch (box.exec()) {
        case QMessageBox::Ok: return MsgResult::Ok;
        case QMessageBox::Yes: return MsgResult::Yes;
        case QMessageBox::No: return MsgResult::No;
        case QMessageBox::Retry: return MsgResult::Retry;
        // Any value not listed, including a Cancel press, gives Cancel.
        default: return MsgResult::Cancel;
        }
    }
};

using Current = Replaceable<MessageBoxes, QtMessageBoxes>;

} // namespace

MessageBoxes& messageBoxes()
{
    return Current::get();
}
void setMessageBoxes(MessageBoxes* boxes)
{
    Current::replace(boxes);
}

MsgResult messageBox(QWidget* parent, const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons)
{
    // Looked up on every call, so a replacement installed in the meantime answers this box.
    return messageBoxes().show(parent, text, caption, icon, buttons);
}

} // namespace valkyn::ui
