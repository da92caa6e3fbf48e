#pragma once
// Message boxes behind a small interface: windows call valkyn::ui::messageBox(), which shows a
// QMessageBox; tests install a recorder (tests/support/qt/ui_test_doubles.h) and read the exact
// texts instead of blocking on a modal box.
#include <QString>

class QWidget;

namespace valkyn::ui {

enum class MsgIcon { None, Information, Warning, Critical, Question };
enum class MsgButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };
enum class MsgResult { Ok, Cancel, Yes, No, Retry };

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual MsgResult show(QWidget* parent, const QString& text, const QString& caption, MsgIcon icon,
                           MsgButtons buttons) = 0;
};

// The installed implementation (the QMessageBox one unless a test replaced it).
MessageBoxes& messageBoxes();
// Installs an implementation; nullptr restores the QMessageBox one. The caller keeps ownership.
void setMessageBoxes(MessageBoxes* boxes);

// The caption defaults to the program's name, as a box without its own caption shows.
MsgResult messageBox(QWidget* parent, const QString& text, const QString& caption = QStringLiteral("Valkyn"),
                     MsgIcon icon = MsgIcon::Information, MsgButtons buttons = MsgButtons::Ok);

} // namespace valkyn::ui
