// The check list: ticks of rows and of the header, the run-arrow report to the hosting debug
// window, typing without a selection, and the measured check box and header height.
#include "windows/debug_window.h"
#include "windows/flow/check_box_painter.h"
#include "windows/flow/ec_list_ctrl.h"
#include "windows/flow/ec_list_ctrl_header.h"

#include "engine/message_bus.h"
#include "platform/ui/dpi_scale.h"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace valkyn {
namespace {

// Stands for the debug window that holds the list.
class HostWindow : public DebugWindow, public MessageReceiver {
public:
    HostWindow()
    {
        auto* layout = new QVBoxLayout(this);
        auto* inner = new QWidget(this); // the list sits in a panel of the window
        auto* innerLayout = new QVBoxLayout(inner);
        list = new CECListCtrl(inner);
        innerLayout->addWidget(list);
        layout->addWidget(inner);
        resize(700, 300);
    }
    void ApplyDisplaySettings() override {}
    QSize initialClientSize() const override { return {700, 300}; }
    int kind() const override { return kDebugWindowFlow; }
    void handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override
    {
        if (message == WM_LIST_BUTTON)
            reports.emplace_back(wparam, lparam);
    }
    CECListCtrl* list;
    std::vector<std::pair<std::uint64_t, std::int64_t>> reports;
};

void fill(CECListCtrl& list, int rows)
{
    for (int c = 0; c < 8; ++c)
        list.InsertColumnEx(c, QStringLiteral("c%1").arg(c), 2, c == 4 ? 120 : 60, 3, 0);
    list.EnableCheckColumn(0);
    list.SetButtonColumn(7);
    list.SetRowHeight(19);
    for (int r = 0; r < rows; ++r) {
        list.InsertItemEx(r, QString::number(r));
        list.SetItemText(r, 1, QStringLiteral("row %1").arg(r));
    }
}

QPoint cellCentre(CECListCtrl& list, int row, int column)
{
    return list.visualRect(list.model()->index(row, column)).center();
}

TEST(CheckList, HeaderTicksAndClearsEveryRowWhileARowTickLeavesTheHeader)
{
    HostWindow host;
    fill(*host.list, 4);
    host.show();
    CECListCtrl& list = *host.list;
    EXPECT_EQ(list.GetCheckStates(), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(list.header()->checkAll(), 0);

    const QPoint headerZero(list.header()->sectionViewportPosition(0) + 10, list.header()->height() / 2);
    QTest::mouseClick(list.header()->viewport(), Qt::LeftButton, {}, headerZero);
    EXPECT_EQ(list.header()->checkAll(), 1);
    EXPECT_EQ(list.GetCheckStates(), (std::vector<int>{1, 1, 1, 1}));
    QTest::mouseClick(list.header()->viewport(), Qt::LeftButton, {}, headerZero);
    EXPECT_EQ(list.header()->checkAll(), 0);
    EXPECT_EQ(list.GetCheckStates(), (std::vector<int>{0, 0, 0, 0}));
    QTest::mouseClick(list.header()->viewport(), Qt::LeftButton, {}, headerZero);
    EXPECT_EQ(list.GetCheckStates(), (std::vector<int>{1, 1, 1, 1}));

    // A click on another heading changes nothing.
    const QPoint headerTwo(list.header()->sectionViewportPosition(2) + 10, list.header()->height() / 2);
    QTest::mouseClick(list.header()->viewport(), Qt::LeftButton, {}, headerTwo);
    EXPECT_EQ(list.header()->checkAll(), 1);

    // The check cell of row 2: only that row turns over, and it becomes the selected row.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, cellCentre(list, 2, 0));
    EXPECT_EQ(list.GetCheckStates(), (std::vector<int>{1, 1, 0, 1}));
    EXPECT_EQ(list.selectedRows(), std::vector<int>{2});
    EXPECT_EQ(list.header()->checkAll(), 1);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, cellCentre(list, 2, 0));
    EXPECT_EQ(list.GetCheckStates(), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_TRUE(host.reports.empty());
}

TEST(CheckList, TheArrowCellReportsItsRowToTheHostingWindow)
{
    HostWindow host;
    fill(*host.list, 5);
    host.show();
    CECListCtrl& list = *host.list;
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, cellCentre(list, 3, 7));
    ASSERT_EQ(host.reports.size(), 1u);
    EXPECT_EQ(host.reports[0], (std::pair<std::uint64_t, std::int64_t>{1, 3}));
    for (int c : {1, 4, 6})
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, cellCentre(list, 3, c));
    EXPECT_EQ(host.reports.size(), 1u);
    EXPECT_EQ(list.GetCheckStates(), (std::vector<int>{1, 1, 1, 1, 1}));

    // Without a debug window above it, the list reports to nobody.
    CECListCtrl alone;
    fill(alone, 4);
    alone.resize(700, 200);
    alone.show();
    QTest::mouseClick(alone.viewport(), Qt::LeftButton, {}, cellCentre(alone, 3, 7));
    EXPECT_EQ(host.reports.size(), 1u);
}

TEST(CheckList, TypingWithoutASelectedRowIsDropped)
{
    HostWindow host;
    fill(*host.list, 3);
    host.list->SetItemText(2, 0, QStringLiteral("b"));
    host.show();
    host.list->setFocus();
    host.list->clearSelection();
    QTest::keyClick(host.list, Qt::Key_B);
    EXPECT_TRUE(host.list->selectedRows().empty());
    // With a row selected the letter reaches the list, which looks for a row beginning with it.
    host.list->selectRow(0);
    QTest::keyClick(host.list, Qt::Key_B);
    EXPECT_EQ(host.list->selectedRows(), std::vector<int>{2});
}

TEST(CheckList, CheckBoxAndTextPlaceScaleWithTheDpiFactor)
{
    const double saved = DpiScale;
    DpiScale = 1.5;
    {
        const QRect box = checkBoxRect(QRect(10, 20, 50, 30), CheckBoxLook{0, DpiScale, Qt::black, -1});
        EXPECT_EQ(box, QRect(10, 24, 22, 22));
        EXPECT_TRUE(checkBoxRect(QRect(), CheckBoxLook{}).isEmpty());

        HostWindow host;
        fill(*host.list, 1);
        host.list->SetRowHeight(30);
        host.list->SetItemText(0, 0, QStringLiteral("|||"));
        host.show();
        QCoreApplication::processEvents();
        const QRect cell = host.list->visualRect(host.list->model()->index(0, 0));
        const QImage shot = host.list->viewport()->grab().toImage();
        const int mid = cell.top() + cell.height() / 2;
        // The frame's left and right columns, 22 pixels apart, and nothing of it beyond.
        EXPECT_EQ(shot.pixelColor(cell.left(), mid), kCheckBoxFrame);
        EXPECT_EQ(shot.pixelColor(cell.left() + 21, mid), kCheckBoxFrame);
        EXPECT_NE(shot.pixelColor(cell.left() + 22, mid), kCheckBoxFrame);
        // No ink of the text left of 28 pixels from the cell's edge (between box and text).
        const QColor base = host.list->palette().color(QPalette::Base);
        for (int x = cell.left() + 22; x < cell.left() + 28; ++x)
            EXPECT_EQ(shot.pixelColor(x, mid), base) << x;
        bool ink = false;
        for (int x = cell.left() + 28; x < cell.right() && !ink; ++x)
            ink = shot.pixelColor(x, mid) != base;
        EXPECT_TRUE(ink);
    }
    DpiScale = saved;
}

// The header is the default height times its factor, but never shorter than the line of its title
// font: a small factor would cut the titles at their bottom.
TEST(CheckList, HeaderHeightIsTheDefaultTimesItsFactorAtLeastItsTitleLine)
{
    for (float factor : {0.8f, 1.5f}) {
        HostWindow host;
        fill(*host.list, 2);
        host.list->SetHeaderHeightFactor(factor);
        host.show();
        QCoreApplication::processEvents();
        const int titleLine = QFontMetrics(host.list->header()->titleFont()).height() + 4;
        const int expected = std::max(static_cast<int>(host.list->header()->defaultHeight() * factor), titleLine);
        EXPECT_EQ(host.list->header()->height(), expected) << factor;
        EXPECT_EQ(host.list->viewport()->geometry().top() - host.list->frameWidth(), expected) << factor;
    }
}

} // namespace
} // namespace valkyn
