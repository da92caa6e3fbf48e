#pragma once
// Tests reach a window's controls the way a user sees them: by what they are, found under their
// object names, and typed into key by key.
#include <QApplication>
#include <QList>
#include <QObject>
#include <QString>
#include <QTest>
#include <QWidget>

#include <stdexcept>
#include <string>

namespace valkyn::test {

// The one descendant of `parent` of type T with the object name `name`. A name that is missing,
// or that two such descendants share, ends the test with an error that says which.
template <class T>
T* findWidget(const QObject* parent, const QString& name)
{
    const QList<T*> found = parent->findChildren<T*>(name);
    if (found.size() == 1)
        return found.front();
    const std::string what = std::string(found.empty() ? "no " : "more than one ") + T::staticMetaObject.className() +
                             " named \"" + name.toStdString() + "\" in " + parent->metaObject()->className() +
                             (parent->objectName().isEmpty() ? "" : " \"" + parent->objectName().toStdString() + "\"");
    throw std::logic_error(what);
}

// Types the text key by key. Each key carries its character, as a keyboard or an input method
// hands it over, so that characters beyond Latin-1 arrive as well (QTest::keyClicks drops them).
inline void typeText(QWidget* widget, const QString& text)
{
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Replaces an edit's text as a user does: everything selected, deleted, the new text typed.
inline void retype(QWidget* edit, const QString& text)
{
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    typeText(edit, text);
}

// Takes the focus away from a widget, as moving on to the next control does.
inline void leave(QWidget* widget)
{
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(widget, &out);
}

} // namespace valkyn::test
