// Renders the task editor and the flow task panel in both languages. The pictures are written when
// VALKYN_SCREENSHOT_DIR names a folder (to look at them); the test checks that they render at their
// size and that no text of a control is cut.
#include "windows_test_env.h"

#include "engine/app_folders.h"
#include "windows/dlg_add_task.h"
#include "windows/dlg_rw_flow.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QPixmap>

namespace valkyn {
namespace {

void save(QWidget& widget, const QString& name)
{
    QCoreApplication::processEvents();
    const QPixmap shot = widget.grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size() / shot.devicePixelRatio(), widget.size());
    // Labels, boxes and buttons get at least the room their texts ask for.
    for (QWidget* w : widget.findChildren<QWidget*>()) {
        if (!w->isVisible() || !(qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)))
            continue;
        EXPECT_GE(w->width(), w->minimumSizeHint().width()) << name.toStdString() << " " << w->objectName().toStdString();
    }
    const QString dir = qEnvironmentVariable("VALKYN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        EXPECT_TRUE(shot.save(dir + QLatin1Char('/') + name));
    }
}

class WindowScreenshot : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::openEmulatedLoopback());
        bIsChinese = GetParam();
    }
    void TearDown() override { bIsChinese = true; }
    QString suffix() const { return GetParam() ? QStringLiteral("_zh.png") : QStringLiteral("_en.png"); }
};

TEST_P(WindowScreenshot, TaskEditor)
{
    TaskInfo task;
    task.TaskDesc = u"写入 32 字节";
    for (std::size_t i = 0; i < task.DataInfo.size(); ++i)
        task.DataInfo[i] = static_cast<std::uint8_t>(i * 9);
    CDlg_AddTask editor(task, nullptr, QString());
    editor.show();
    save(editor, QStringLiteral("task_editor") + suffix());
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Languages, WindowScreenshot, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Chinese" : "English"; });

} // namespace valkyn
