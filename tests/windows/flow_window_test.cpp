// The flow window on the emulated loopback device: its receive panel in flow mode shows what the
// flow moves, the list's arrow reaches the task panel through the window, the capture folder is
// named from the view's empty title, and closing the window while a flow runs ends the flow first.
#include "window_test_env.h"

#include "display/widgets/per_edit.h"
#include "engine/endpoint_registry.h"
#include "tests/support/qt/context_menu.h"
#include "tests/support/qt/find_widget.h"
#include "windows/flow/dialog_debug_flow.h"
#include "windows/flow/dlg_rw_flow.h"
#include "windows/flow/ec_list_ctrl.h"
#include "windows/flow/task_endpoints.h"
#include "windows/panels/dlg_rev_area.h"

#include <QCheckBox>
#include <QPushButton>

#include <algorithm>
#include <memory>
#include <string>

namespace valkyn {
namespace {

using namespace test;

class FlowWindowTest : public WindowTestEnv {
protected:
    std::unique_ptr<CDialogDebugWndRWFlow> open()
    {
        DebugWindowArgs args;
        args.title = QStringLiteral("批量收发");
        args.bufferDirectory = QString::fromStdString(dir.path().string());
        auto window = std::unique_ptr<CDialogDebugWndRWFlow>(
            static_cast<CDialogDebugWndRWFlow*>(CreateDebugWindow(kDebugWindowFlow, nullptr, args)));
        window->resize(window->initialClientSize());
        window->show();
        return window;
    }
    // Imports a flow of a write of `bytes` on the bulk OUT endpoint and a read of as many bytes.
    void importWriteAndRead(CDialogDebugWndRWFlow& window, const std::string& hex, int length)
    {
        const auto list = taskEndpoints();
        int outPos = -1, inPos = -1;
        for (int i = 0; i < static_cast<int>(list.size()); ++i) {
            if (list[i].text == u"EP: 1 - Bulk - OUT")
                outPos = i;
            if (list[i].text == u"EP: 1 - Bulk - IN")
                inPos = i;
        }
        const std::string n = std::to_string(length);
        const auto file = dir.writeFile(
            "flow.INI", "[PUBLIC]\nMutiStringCnt=2\n[MutiString_0]\nEndpIndex=" + std::to_string(outPos) +
                            "\nEndpDesc=EP: 1 - Bulk - OUT\nDataLen=" + n + "\nDataInfo_0=" + hex +
                            "\nTaskDesc=write\nDelayTime=0\n[MutiString_1]\nEndpIndex=" + std::to_string(inPos) +
                            "\nEndpDesc=EP: 1 - Bulk - IN\nDataLen=" + n + "\nTaskDesc=read\nDelayTime=0\n");
        doubles.files.answers.push_back(QString::fromStdString(file.string()));
        QWidget* rows = taskList(window)->viewport();
        test::pickFromContextMenu(rows, rows->rect().center(), QStringLiteral("导入"));
        ASSERT_EQ(window.taskPanel()->entries().size(), 2u);
    }
    static CECListCtrl* taskList(const CDialogDebugWndRWFlow& window)
    {
        return test::findWidget<CECListCtrl>(window.taskPanel(), "taskList");
    }
    static QPushButton* startButton(const CDialogDebugWndRWFlow& window)
    {
        return test::findWidget<QPushButton>(window.taskPanel(), "startButton");
    }
};

TEST_F(FlowWindowTest, AFlowIsShownInTheReceivePanelAndTheArrowReachesTheTaskPanel)
{
    auto window = open();
    CDlg_RevArea* panel = window->receivePanel();
    EXPECT_TRUE(panel->flowMode());
    EXPECT_FALSE(test::findWidget<QPushButton>(panel, "startButton")->isVisible());
    // Named from the view's title, which is empty: the time part alone.
    const std::filesystem::path folder = test::findWidget<CPerEdit>(panel, "display")->CaptureFolder();
    const std::string name = (folder.filename().empty() ? folder.parent_path() : folder).filename().string();
    EXPECT_EQ(name.rfind('_', 0), 0u) << name;
    EXPECT_EQ(name.find("批量收发"), std::string::npos) << name;

    importWriteAndRead(*window, "01 02 03 04 05 06 07 08 ", 8);
    QTest::mouseClick(startButton(*window), Qt::LeftButton);
    // A run has ended once the window has taken its end report (and so every text the run queued
    // before it). The button reads "开始" also before the start report has come.
    const auto runsEnded = [&] {
        const auto texts = log.texts();
        return std::count(texts.begin(), texts.end(), std::string("流程收发处理线程停止执行"));
    };
    ASSERT_TRUE(waitFor([&] {
        test::findWidget<CPerEdit>(panel, "display")->Refresh();
        return test::findWidget<CPerEdit>(panel, "display")->ReceivedShown() >= 8 && runsEnded() == 1;
    }));
    EXPECT_EQ(startButton(*window)->text(), QStringLiteral("开始"));
    const auto texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), std::string("read 读取任务，第 1 次执行结束")), texts.end());

    // The read's arrow: the window hands the click to the panel, which runs the read alone.
    KX790_HANDLE h = handle();
    std::uint8_t more[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    std::uint32_t n = 8;
    ASSERT_TRUE(KX790WriteEndP(h, 1, more, &n));
    CECListCtrl* list = taskList(*window);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 7)).center());
    ASSERT_TRUE(waitFor([&] {
        test::findWidget<CPerEdit>(panel, "display")->Refresh();
        return test::findWidget<CPerEdit>(panel, "display")->ReceivedShown() >= 16;
    }));
    EXPECT_TRUE(waitFor([&] { return runsEnded() == 2; }));
    EXPECT_EQ(startButton(*window)->text(), QStringLiteral("开始"));
}

TEST_F(FlowWindowTest, ClosingWhileALoopRunsEndsTheFlowBeforeThePanelsGo)
{
    auto window = open();
    importWriteAndRead(*window, "AA BB ", 2);
    auto* loop = test::findWidget<QCheckBox>(window->taskPanel(), "loopBox");
    QTest::mouseClick(loop, Qt::LeftButton, {}, QPoint(6, loop->height() / 2));
    ASSERT_TRUE(loop->isChecked());
    QTest::mouseClick(startButton(*window), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
        test::findWidget<CPerEdit>(window->receivePanel(), "display")->Refresh();
        return test::findWidget<CPerEdit>(window->receivePanel(), "display")->ReceivedShown() >= 6;
    }));
    EXPECT_TRUE(window->taskPanel()->flowRunning());
    window.reset();
    MessageBus::deliverPending();
    SUCCEED();
}

} // namespace
} // namespace valkyn
