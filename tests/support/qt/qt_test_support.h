#pragma once
// What the Qt test environments share: readable Qt texts in failure messages, a wait that keeps the
// event loop running and delivers the engines' messages, and a rendered picture of a widget.
#include "engine/message_bus.h"

#include <QDir>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << "{ ";
    for (const QString& s : list)
        *os << '"' << s.toStdString() << "\" ";
    *os << '}';
}

namespace valkyn::test {

// Generous: a wait ends as soon as its condition holds, so only a failing test waits this long.
inline constexpr int kDeadlineMs = 60000;

// Waits on a condition, running the event loop and delivering the engines' messages meanwhile.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = kDeadlineMs)
{
    return QTest::qWaitFor(
        [&] {
            MessageBus::deliverPending();
            return condition();
        },
        timeoutMs);
}

// Renders the widget; the picture is written when VALKYN_SCREENSHOT_DIR names a folder.
inline void saveScreenshot(QWidget& widget, const QString& name)
{
    const QPixmap shot = widget.grab();
    ASSERT_FALSE(shot.isNull());
    const QString dir = qEnvironmentVariable("VALKYN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        EXPECT_TRUE(shot.save(dir + QLatin1Char('/') + name));
    }
}

} // namespace valkyn::test
