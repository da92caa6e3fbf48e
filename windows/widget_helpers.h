#pragma once
// Small pieces the debug windows and their panels share: edits that take only decimal digits,
// focus-loss handlers, the number at the start of a text, and the Enter/Escape-to-Tab rule.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

class QLineEdit;
class QWidget;

namespace valkyn {

// Restricts an edit to the characters of `allowed` (a regular-expression character class body,
// e.g. "0-9") and to at most maxLength of them.
void restrictEdit(QLineEdit* edit, const QString& allowed, int maxLength);

// Runs handler whenever the widget loses the keyboard focus.
void onFocusOut(QWidget* widget, std::function<void()> handler);

// The decimal number that the text starts with (after blanks and one sign); 0 when there is none.
// Saturates at the bounds of the type.
std::int64_t leadingNumber(const QString& text);

// Turns key-downs of Enter and Escape into Tab for the widget and its children, so that neither
// closes or cancels the window and the focus moves on. The filter lives as long as the widget.
void enterEscapeToTab(QWidget* window);

} // namespace valkyn
