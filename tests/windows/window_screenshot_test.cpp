// Renders the task editor and the flow task panel in both languages. The pictures are written when
// VALKYN_SCREENSHOT_DIR names a folder (to look at them); the test checks that they render at their
// size and that no text of a control is cut.
#include "window_test_env.h"

#include "engine/app_folders.h"
#include "engine/endpoint_registry.h"
#include "settings/setting_info.h"
#include "tests/support/qt/context_menu.h"
#include "tests/support/qt/find_widget.h"
#include "tests/support/temp_dir.h"
#include "windows/debug/dialog_debug_mul.h"
#include "windows/flow/dialog_debug_flow.h"
#include "windows/flow/dlg_add_task.h"
#include "windows/flow/dlg_rw_flow.h"
#include "windows/flow/ec_list_ctrl.h"
#include "windows/flow/task_endpoints.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QPixmap>

namespace valkyn {
namespace {

// Each test runs twice, once per language: SetUp opens the emulated loopback device and sets the
// global bIsChinese from the bool parameter, and TearDown sets it back to true. Every test builds
// one window, shows it and hands it to save. save grabs the picture, compares its size with the
// widget's, checks the width of each visible label and button, and writes the PNG only when the
// folder variable is set. Tests that change the global endpoint selection restore it afterwards.
void save(QWidget& widget, const QString& name)
{
    // Pending show and layout events are handled first, so the grab sees the final geometry.
    QCoreApplication::processEvents();
    const QPixmap shot = widget.grab();
    ASSERT_FALSE(shot.isNull());
    // The grab is in device pixels: a 2x screen gives a 1600x1200 picture for an 800x600 widget,
    // and dividing by the ratio makes the two comparable.
    EXPECT_EQ(shot.size() / shot.devicePixelRatio(), widget.size());
    // Labels, boxes and buttons get at least the room their texts ask for.
    for (QWidget* w : widget.findChildren<QWidget*>()) {
        // Only visible labels and buttons are checked; other children are skipped.
        if (!w->isVisible() || !(qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)))
            continue;
        EXPECT_GE(w->width(), w->minimumSizeHint().width())
            << name.toStdString() << " " << w->objectName().toStdString();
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
    // The byte cast wraps the values: index 29 gives 261, stored as 5.
    for (std::size_t i = 0; i < task.DataInfo.size(); ++i)
        task.DataInfo[i] = static_cast<std::uint8_t>(i * 9);
    CDlg_AddTask editor(task, nullptr, QString());
    editor.show();
    save(editor, QStringLiteral("task_editor") + suffix());
}

TEST_P(WindowScreenshot, MultiEndpointWindow)
{
    test::TempDir dir("valkyn-shot");
    // The global selection is copied here and put back after the window's scope has ended.
    const auto saved = SelectedEndpoints;
    SelectedEndpoints.clear();
    auto& model = DevInfoModel::instance();
    for (int i = 0; i < model.getEndpointCount(); ++i)
        if (const auto e = model.getEndpoint(i); e && e->number == 1 && e->direction != kEndpointBoth)
            SelectedEndpoints.insert(i);
    DebugWindowArgs args;
    args.bufferDirectory = QString::fromStdString(dir.path().string());
    {
        CDialogDebugWndMUL window(nullptr, args);
        window.resize(window.initialClientSize());
        window.show();
        save(window, QStringLiteral("multi_endpoint_window") + suffix());
    }
    SelectedEndpoints = saved;
}

TEST_P(WindowScreenshot, FlowWindowWithTasks)
{
    test::TempDir dir("valkyn-shot");
    ui::ScopedUiDoubles doubles;
    DebugWindowArgs args;
    args.bufferDirectory = QString::fromStdString(dir.path().string());
    CDialogDebugWndRWFlow window(nullptr, args);
    const auto file = dir.writeFile(
        "f.INI",
        "[PUBLIC]\nMutiStringCnt=3\n"
        "[MutiString_0]\nEndpIndex=0\nEndpDesc=EP: 1 - Bulk - OUT\nDataLen=22\nTaskDesc=写入命令\nDelayTime=100\n"
        "DataInfo_0=00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 \n"
        "[MutiString_1]\nEndpIndex=1\nEndpDesc=EP: 1 - Bulk - IN\nDataLen=64\nTaskDesc=读取应答\nRepeatTime=3\n"
        "[MutiString_2]\nEndpIndex=2\nEndpDesc=EP: 2 - Interrupt - OUT\nDataLen=4\nTaskDesc=status\nDataInfo_0=DE AD BE EF \n");
    window.resize(window.initialClientSize());
    window.show();
    // The path is queued before the menu is used, so the recorded file dialog returns the INI
    // written above.
    doubles.files.answers.push_back(QString::fromStdString(file.string()));
    CECListCtrl* list = test::findWidget<CECListCtrl>(window.taskPanel(), "taskList");
    test::pickFromContextMenu(list->viewport(), list->viewport()->rect().center(),
                              GetParam() ? QStringLiteral("导入") : QStringLiteral("Insert"));
    save(window, QStringLiteral("flow_window") + suffix());
}

} // namespace

// The name generator gives the parameter values readable test names.
INSTANTIATE_TEST_SUITE_P(Languages, WindowScreenshot, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Chinese" : "English"; });

} // namespace valkyn
