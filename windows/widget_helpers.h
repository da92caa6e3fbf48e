#pragma once
// Small pieces the debug windows and their panels share: edits that take only decimal digits,
// object names, focus-loss handlers and the number at the start of a text.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>

class QLineEdit;
class QWidget;

namespace valkyn {

// Restricts an edit to the characters of `allowed` (a regular-expression character class body,
// e.g. "0-9") and to at most maxLength of them.
void restrictEdit(QLineEdit* edit, const QString& allowed, int maxLength);

// For an edit that shows a stored value: typing is restricted to the characters of `allowed` and
// to at most `limit` of them, but a value put in with showStored appears whole, however long it
// is and whatever it holds. Typing may shorten or replace such a value, never lengthen it.
// (A maxLength would cut the stored value as it is shown, and the cut value would then be saved.)
void limitTyping(QLineEdit* edit, const QString& allowed, int limit);
// Shows a stored value whole: in an edit set up by limitTyping, and in any other edit beyond its
// maxLength (which is then raised to the value's length).
void showStored(QLineEdit* edit, const QString& text);

// Gives each control the object name by which tests find it.
void nameControls(std::initializer_list<std::pair<QWidget*, const char*>> controls);

// Runs handler whenever the widget loses the keyboard focus.
void onFocusOut(QWidget* widget, std::function<void()> handler);

// The decimal number that the text starts with (after blanks and one sign); 0 when there is none.
// Saturates at the bounds of the type.
std::int64_t leadingNumber(const QString& text);

} // namespace valkyn
