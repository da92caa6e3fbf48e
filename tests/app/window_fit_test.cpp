// Windows that fit their contents, tried in the main frame at 1600 x 1000 with the CJK font in both
// languages: the size a debug window comes back to when it is restored, the buttons of tiled
// windows, and list columns as wide as their texts; and the main window, which comes back whole
// on the screen. Pictures of what was tried are written when VALKYN_SCREENSHOT_DIR names a folder.
#include "app_test_env.h"

#include "app/child_frame.h"
#include "app/device_properties_dlg.h"
#include "app/dlg_device_select.h"
#include "app/talvix_doc.h"
#include "app/talvix_view.h"
#include "display/widgets/hex_edit.h"
#include "platform/ui/dpi_scale.h"
#include "platform/ui/process_launcher.h"
#include "tests/support/qt/context_menu.h"
#include "tests/support/qt/find_widget.h"
#include "windows/debug/dialog_control.h"
#include "windows/debug/dialog_debug_mul.h"
#include "windows/flow/dlg_rw_flow.h"
#include "windows/flow/ec_list_ctrl.h"
#include "windows/flow/ec_list_ctrl_header.h"
#include "windows/panels/dlg_rev_area.h"
#include "windows/panels/dlg_send_area.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMainWindow>
#include <QMdiArea>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QWindow>
#include <QTest>
#include <QTreeWidget>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::AppTestEnv;

using test::indexOf;

void saveShot(QWidget& widget, const QString& name)
{
    const QString dir = qEnvironmentVariable("VALKYN_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    EXPECT_TRUE(widget.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// Every shown push button of the debug window lies whole inside the view's visible part.
void expectButtonsInView(CTalvixView& view, const QString& where)
{
    QWidget* viewport = view.viewport();
    int seen = 0;
    for (QPushButton* button : view.debugWindow()->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(view.debugWindow()))
            continue;
        ++seen;
        const QRect shown(button->mapTo(viewport, QPoint(0, 0)), button->size());
        EXPECT_TRUE(viewport->rect().contains(shown))
            << where.toStdString() << ": \"" << button->text().toStdString() << "\" at " << shown.x() << ','
            << shown.y() << ' ' << shown.width() << 'x' << shown.height() << " outside " << viewport->width() << 'x'
            << viewport->height();
        EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
    }
    EXPECT_GT(seen, 0) << where.toStdString();
}

QPushButton* buttonWithText(QWidget& window, const QString& text)
{
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

class WindowFit : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"));
        savedFont_ = QApplication::font();
        QFont font(QStringLiteral("WenQuanYi Micro Hei"));
        font.setPointSize(9);
        QApplication::setFont(font);
        env.chinese = GetParam();
        ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
        env.frame()->resize(1600, 1000);
        env.frame()->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override { QApplication::setFont(savedFont_); }
    QString language() const { return GetParam() ? QStringLiteral("zh") : QStringLiteral("en"); }
    CChildFrame* open(std::set<int> endpoints, int kind)
    {
        SelectedEndpoints = std::move(endpoints);
        DebugWindowKind = kind;
        env.app->OnFileNew();
        QCoreApplication::processEvents();
        return CTalvixDoc::all().empty() ? nullptr : CTalvixDoc::all().back()->frame();
    }

    AppTestEnv env;

private:
    QFont savedFont_;
};

// Restored, the window shows both panels whole, without scroll bars; grown, both groups take the
// whole width, equally, and the panels fill them.
TEST_P(WindowFit, TheMultiEndpointWindowRestoresWholeAndItsGroupsGrowWithIt)
{
    CChildFrame* child = open(
        {indexOf(QStringLiteral("EP: 2 Interrupt OUT")), indexOf(QStringLiteral("EP: 1 Bulk IN"))}, kDebugWindowMulti);
    ASSERT_NE(child, nullptr);
    auto* window = dynamic_cast<CDialogDebugWndMUL*>(child->view()->debugWindow());
    ASSERT_NE(window, nullptr);
    child->showNormal();
    QCoreApplication::processEvents();
    CTalvixView* view = child->view();
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(view->verticalScrollBar()->maximum(), 0);
    EXPECT_GE(view->viewport()->width(), view->rememberedSize().width());
    EXPECT_GE(view->viewport()->height(), view->rememberedSize().height());
    auto* receiveGroup = qobject_cast<QGroupBox*>(window->receivePanel()->parentWidget());
    auto* sendGroup = qobject_cast<QGroupBox*>(window->sendPanel()->parentWidget());
    ASSERT_NE(receiveGroup, nullptr);
    ASSERT_NE(sendGroup, nullptr);
    for (QWidget* group : {static_cast<QWidget*>(receiveGroup), static_cast<QWidget*>(sendGroup)})
        EXPECT_TRUE(
            view->viewport()->rect().contains(QRect(group->mapTo(view->viewport(), QPoint(0, 0)), group->size())));
    expectButtonsInView(*view, QStringLiteral("restored"));
    saveShot(*env.frame(), QStringLiteral("multi_window_restored_") + language());

    const int before = receiveGroup->width();
    child->resize(child->width() + 400, child->height() + 200);
    QCoreApplication::processEvents();
    EXPECT_NEAR(receiveGroup->width(), sendGroup->width(), 2);
    EXPECT_GE(receiveGroup->width(), before + 390);
    EXPECT_GE(window->receivePanel()->width(), receiveGroup->width() - 10);
    EXPECT_GE(window->sendPanel()->width(), sendGroup->width() - 10);
    EXPECT_GT(receiveGroup->height() + sendGroup->height(), view->rememberedSize().height() / 2 + 150);
    saveShot(*env.frame(), QStringLiteral("multi_window_grown_") + language());
}

// Tiled side by side or one above the other, the OUT and IN windows need no horizontal scroll bar
// and show their buttons; the least size a window keeps shows every button whole.
TEST_P(WindowFit, TiledOutAndInWindowsShowTheirButtons)
{
    CChildFrame* out = open({indexOf(QStringLiteral("EP: 1 Bulk OUT"))}, kDebugWindowOut);
    CChildFrame* in = open({indexOf(QStringLiteral("EP: 1 Bulk IN"))}, kDebugWindowIn);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    struct Case {
        int command;
        const char* name;
        bool whole; // room enough for every button, or only for the start buttons
    };
    for (const Case c :
         {Case{cmd::kTileVertical, "side_by_side", true}, Case{cmd::kTileHorizontal, "stacked", false}}) {
        SCOPED_TRACE(c.name);
        env.frame()->action(c.command)->trigger();
        QCoreApplication::processEvents();
        for (auto [frame, start] :
             {std::pair{out, QStringLiteral("开始发送")}, std::pair{in, QStringLiteral("开始接收")}}) {
            CTalvixView* view = frame->view();
            EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0) << frame->windowTitle().toStdString();
            QPushButton* button = buttonWithText(*view->debugWindow(), start);
            ASSERT_NE(button, nullptr);
            const QRect shown(button->mapTo(view->viewport(), QPoint(0, 0)), button->size());
            EXPECT_TRUE(view->viewport()->rect().contains(shown)) << start.toStdString();
            if (c.whole)
                expectButtonsInView(*view, frame->windowTitle());
        }
        saveShot(*env.frame(), QStringLiteral("tiled_out_in_%1_%2").arg(QLatin1String(c.name), language()));
    }
    // At the least size the view keeps, every button of each window is whole.
    for (CChildFrame* frame : {out, in}) {
        frame->resize(100, 100);
        QCoreApplication::processEvents();
        CTalvixView* view = frame->view();
        EXPECT_EQ(view->debugWindow()->size(), view->rememberedSize());
        for (QPushButton* button : view->debugWindow()->findChildren<QPushButton*>()) {
            if (!button->isVisibleTo(view->debugWindow()))
                continue;
            const QRect at(button->mapTo(view->debugWindow(), QPoint(0, 0)), button->size());
            EXPECT_TRUE(view->debugWindow()->rect().contains(at)) << button->text().toStdString();
            EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
        }
    }
}

// Maximised in the frame, the control-transfer window fits the width: no horizontal scroll bar in
// the view nor in the data-phase editor, whose every column shows, from its first row. Tried with
// the editor's font at the sizes of 96 and 120 dots per inch.
TEST_P(WindowFit, TheMaximisedControlWindowShowsTheWholeDataPhaseFromItsFirstRow)
{
    const double savedScale = DpiScale;
    for (const double scale : {1.0, 1.25}) {
        SCOPED_TRACE(scale);
        DpiScale = scale;
        CChildFrame* child = open({indexOf(QStringLiteral("EP: 0 Control OUT/IN"))}, kDebugWindowControl);
        ASSERT_NE(child, nullptr);
        auto* window = dynamic_cast<CDialogControl*>(child->view()->debugWindow());
        ASSERT_NE(window, nullptr);
        child->showMaximized();
        QCoreApplication::processEvents();
        CTalvixView* view = child->view();
        EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0)
            << "window " << view->debugWindow()->width() << ", view " << view->viewport()->width();
        CHexEdit* editor = window->dataEditor();
        EXPECT_EQ(editor->horizontalScrollBar()->maximum(), 0);
        EXPECT_GE(editor->viewport()->width(), HexEditCore::kTotalCells * editor->charWidth());
        EXPECT_EQ(editor->core().topRow(), 0u);
        expectButtonsInView(*view, QStringLiteral("maximised"));
        saveShot(*env.frame(), QStringLiteral("control_window_maximised_%1_%2").arg(scale).arg(language()));
        child->close();
        QCoreApplication::processEvents();
    }
    DpiScale = savedScale;
}

// Every column of the task list is as wide as its heading and its widest cell, and never narrower
// than the width it was made with.
TEST_P(WindowFit, FlowListColumnsShowTheirHeadingsAndCellsWhole)
{
    env.app->OnFlowDebug();
    QCoreApplication::processEvents();
    ASSERT_FALSE(CTalvixDoc::all().empty());
    CTalvixView* view = CTalvixDoc::all().back()->view();
    auto* panel = view->debugWindow()->findChild<CDlg_RWFlow*>();
    ASSERT_NE(panel, nullptr);
    CECListCtrl* list = test::findWidget<CECListCtrl>(panel, "taskList");

    const int bulkOut = indexOf(QStringLiteral("EP: 1 Bulk OUT"));
    const std::string file = (env.root() / "wide.INI").string();
    {
        std::ofstream out(file);
        out << "[PUBLIC]\nMutiStringCnt=2\n"
               "[MutiString_0]\nEndpIndex="
            << bulkOut
            << "\nEndpDesc=EP: 1 - Bulk - OUT\nDataLen=4\nDataInfo_0=AA BB CC DD \nTaskDesc=写入设备的全部配置数据并校验\n"
               "DelayTime=100000\nRepeatTime=65535\n"
               "[MutiString_1]\nEndpIndex="
            << bulkOut
            << "\nEndpDesc=EP: 1 - Bulk - OUT\nDataLen=2\nDataInfo_0=01 02 \nTaskDesc=WWWWWWWWWWWWWWWW\nDelayTime=0\n";
    }
    env.ui.files.answers.push_back(QString::fromStdString(file));
    test::pickFromContextMenu(list->viewport(), list->viewport()->rect().center(),
                              GetParam() ? QStringLiteral("导入") : QStringLiteral("Insert"));
    QCoreApplication::processEvents();
    ASSERT_EQ(list->rowCount(), 2);

    const QFontMetrics heading(list->header()->titleFont());
    const QFontMetrics cells(list->listFont());
    const int leastWidths[8] = {50, 100, 100, 70, -1, 50, 50, 50};
    for (int c = 0; c < list->columnCount(); ++c) {
        // The check box stands before the texts of the first column.
        const int box = c == 0 ? static_cast<int>(19 * DpiScale) : 0;
        const QString title = list->header()->titles().value(c);
        EXPECT_GE(list->columnWidth(c), heading.horizontalAdvance(title) + box) << title.toStdString();
        if (leastWidths[c] > 0) {
            EXPECT_GE(list->columnWidth(c), static_cast<int>(leastWidths[c] * DpiScale)) << c;
        }
        for (int r = 0; r < list->rowCount(); ++r)
            EXPECT_GE(list->columnWidth(c), cells.horizontalAdvance(list->GetItemText(r, c)) + box)
                << c << ": " << list->GetItemText(r, c).toStdString();
    }
    // The headings are as tall as their titles: none is cut at its bottom ("Data Length").
    EXPECT_GE(list->header()->height(), heading.height());
    EXPECT_EQ(list->header()->height(), list->header()->sizeHint().height());
    saveShot(*env.frame(), QStringLiteral("flow_list_") + language());
}

// The device properties list its values whole: the path column is as wide as the longest path,
// and the view opens wide enough to show it (here in the 11 points of many desktops).
TEST_P(WindowFit, DevicePropertiesShowTheDevicePathWhole)
{
    QFont font = QApplication::font();
    font.setPointSize(11);
    QApplication::setFont(font);
    DlgDeviceSelect dialog(env.frame());
    dialog.show();
    QCoreApplication::processEvents();
    QTest::mouseClick(dialog.propertiesButton(), Qt::LeftButton);
    DevicePropertiesDlg* properties = dialog.propertiesDialog();
    ASSERT_NE(properties, nullptr);
    properties->show();
    QCoreApplication::processEvents();
    auto* list = properties->findChild<QTreeWidget*>();
    ASSERT_NE(list, nullptr);
    const QFontMetrics metrics(list->font());
    bool sawPath = false;
    for (int c = 0; c < list->columnCount(); ++c) {
        EXPECT_GE(list->columnWidth(c), metrics.horizontalAdvance(list->headerItem()->text(c)));
        for (int r = 0; r < list->topLevelItemCount(); ++r) {
            const QString text = list->topLevelItem(r)->text(c);
            sawPath = sawPath || text.startsWith(QStringLiteral("\\\\?\\USB#"));
            EXPECT_GE(list->columnWidth(c), metrics.horizontalAdvance(text)) << text.toStdString();
        }
    }
    EXPECT_TRUE(sawPath);
    EXPECT_LE(list->header()->length(), list->viewport()->width());
    saveShot(*properties, QStringLiteral("device_properties_") + language());
}

// The main window comes back where it was stored, or where the process for a further device was
// told to open it, but always whole on the screen (here the offscreen platform's), its frame
// included: its status bar is in sight, a window larger than the screen takes the screen's
// available area.
TEST(MainWindowPlacement, ThePlaceItComesBackToIsOnTheScreenWithItsStatusBar)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Where the window, within its frame, can be.
    QMainWindow probe;
    probe.winId();
    const QRect room = area.marginsRemoved(probe.windowHandle()->frameMargins());
    const int w = area.width() / 2;
    const int h = area.height() / 2;
    struct Case {
        const char* name;
        QRect stored;
        std::optional<QRect> shown; // none: anywhere on the screen, at its size
        bool given = false;         // as the process for a further device is started, not stored
    };
    const Case cases[] = {
        {"on the screen", QRect(room.left() + 20, room.top() + 30, w, h), QRect(room.left() + 20, room.top() + 30, w, h)},
        {"its bottom below the screen", QRect(room.left() + 40, room.bottom() - 100, w, h),
         QRect(room.left() + 40, room.bottom() + 1 - h, w, h)},
        {"its right side beyond the screen", QRect(room.right() - 100, room.top() + 30, w, h),
         QRect(room.right() + 1 - w, room.top() + 30, w, h)},
        {"above and left of the screen", QRect(area.left() - 300, area.top() - 200, w, h), std::nullopt},
        {"wholly below the screen", QRect(room.left() + 10, area.bottom() + 500, w, h),
         QRect(room.left() + 10, room.bottom() + 1 - h, w, h)},
        {"larger than the screen", QRect(room.left() + 10, room.top() + 10, area.width() + 400, area.height() + 300),
         room},
        {"given, its bottom below the screen", QRect(room.left() + 50, room.bottom() - 50, w, h),
         QRect(room.left() + 50, room.bottom() + 1 - h, w, h), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppTestEnv env;
        if (c.given) {
            qputenv(ui::kStartGeometryVariable, ui::formatStartGeometry(c.stored).toLatin1());
        } else {
            QMainWindow closed;
            closed.setGeometry(c.stored);
            QSettings().setValue(QString::fromLatin1(CMainFrame::kPlacementKey), closed.saveGeometry());
        }
        ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
        CMainFrame* frame = env.frame();
        frame->show();
        QCoreApplication::processEvents();
        const auto text = [](const QRect& r) {
            return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
        };
        if (c.shown)
            EXPECT_EQ(frame->geometry(), *c.shown) << text(frame->geometry()) << " for " << text(*c.shown);
        else
            EXPECT_EQ(frame->size(), c.stored.size());
        EXPECT_TRUE(area.contains(frame->frameGeometry()));
        QStatusBar* status = frame->statusBar();
        ASSERT_TRUE(status->isVisible());
        const QRect bar(status->mapToGlobal(QPoint(0, 0)), status->size());
        EXPECT_TRUE(area.contains(bar)) << "status bar at " << bar.y() << ".." << bar.bottom() << ", screen to "
                                        << area.bottom();
    }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, WindowFit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Chinese" : "English"; });

} // namespace
} // namespace valkyn
