// The grouped details list: regrouping by a column, the context menus, deleting a group.
#include "app/list_ctrl_category_groups.h"

#include <QAction>
#include <QCoreApplication>
#include <QHeaderView>
#include <QMenu>

#include <gtest/gtest.h>

namespace valkyn {
namespace {

// Separators are written as "-" so that a whole menu can be compared as one list.
QStringList actionTexts(const QMenu* menu)
{
    QStringList out;
    for (const QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

// Returns the first action whose text matches exactly, or nullptr.
QAction* actionNamed(const QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

class GroupedList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Column 0's width of 100 is what the width test further down relies on.
        list.InsertColumn(0, QStringLiteral("Item"), 100);
        list.InsertColumn(1, QStringLiteral("Value"), 200);
        list.resize(400, 300);
    }
    void addRow(const QString& a, const QString& b)
    {
        // Inserting at the item count appends the row; the returned row index is then used to set
        // the second column.
        const int row = list.InsertItem(list.GetItemCount(), a);
        list.SetItemText(row, 1, b);
    }
    CListCtrl_Category_Groups list;
};

TEST_F(GroupedList, RegroupsByTheDistinctTextsOfAColumnInFirstRowOrder)
{
    addRow(QStringLiteral("a"), QStringLiteral("x"));
    addRow(QStringLiteral("b"), QStringLiteral("y"));
    addRow(QStringLiteral("c"), QStringLiteral("x"));
    // The distinct texts of column 1, in first-appearance order, are x and then y. That gives
    // group 0 (rows 0 and 2) and group 1 (row 1).
    EXPECT_TRUE(list.RegroupByColumn(1));
    EXPECT_EQ(list.GetGroupIds(), (std::vector<int>{0, 1}));
    EXPECT_EQ(list.GetGroupTitle(0), QStringLiteral("x"));
    EXPECT_EQ(list.GetGroupTitle(1), QStringLiteral("y"));
    EXPECT_EQ(list.GetGroupRows(0), (std::vector<int>{0, 2}));
    EXPECT_EQ(list.GetGroupSubtitle(0), QStringLiteral("Subtitle: 2 rows"));
    EXPECT_EQ(list.GetGroupTask(1), QStringLiteral("Task: Check Group"));
    EXPECT_EQ(list.GetGroupFooter(1), QStringLiteral("Group Footer"));
    EXPECT_TRUE(list.GroupHasState(0, CListCtrl_Category_Groups::kStateCollapsible));

    // All cells different: one group per row, each counting 1.
    EXPECT_TRUE(list.RegroupByColumn(0));
    // Regrouping by column 0 replaces the earlier groups; three distinct texts make three groups.
    EXPECT_EQ(list.GetGroupCount(), 3);
    for (int id : list.GetGroupIds())
        EXPECT_EQ(list.GetGroupSubtitle(id), QStringLiteral("Subtitle: 1 rows"));

    // Collapse and expand all, and a group's own state.
    list.CollapseGroups();
    // One group is checked after collapse-all and another after expand-all, each both in the group
    // state and in the tree item.
    EXPECT_TRUE(list.GroupHasState(0, CListCtrl_Category_Groups::kStateCollapsed));
    EXPECT_FALSE(list.groupItem(0)->isExpanded());
    list.ExpandGroups();
    EXPECT_FALSE(list.GroupHasState(2, CListCtrl_Category_Groups::kStateCollapsed));
    EXPECT_TRUE(list.groupItem(2)->isExpanded());
}

TEST_F(GroupedList, AnEmptyListHasNoGroupsAndOnlyTheGroupByEntry)
{
    // With no rows, regrouping returns false and grouping stays off.
    EXPECT_FALSE(list.RegroupByColumn(0));
    EXPECT_FALSE(list.IsGroupViewEnabled());
    EXPECT_EQ(list.GetGroupCount(), 0);
    // headerMenu takes an x position; 10 falls inside column 0, which is 100 wide.
    auto menu = list.headerMenu(10);
    ASSERT_TRUE(menu);
    EXPECT_EQ(actionTexts(menu.get()), QStringList{QStringLiteral("Group by: Item")});
    // Without groups there is no list menu.
    EXPECT_FALSE(list.listMenu(QPoint(5, 5), false));
}

TEST_F(GroupedList, ContextMenusOfTheListAndAGroupHeader)
{
    addRow(QStringLiteral("a"), QStringLiteral("x"));
    addRow(QStringLiteral("b"), QStringLiteral("y"));
    list.RegroupByColumn(1);
    list.show();
    // The section position plus 5 lands inside the Value header. "Disable grouping" appears here
    // because grouping is on.
    auto header = list.headerMenu(list.header()->sectionPosition(1) + 5);
    ASSERT_TRUE(header);
    EXPECT_EQ(actionTexts(header.get()),
              QStringList({QStringLiteral("Group by: Value"), QStringLiteral("Disable grouping")}));

    // From the keyboard nothing shows.
    EXPECT_FALSE(list.listMenu(QPoint(5, 5), true));

    // Below every row: expand, collapse, disable.
    auto empty = list.listMenu(QPoint(5, list.viewport()->height() - 2), false);
    ASSERT_TRUE(empty);
    EXPECT_EQ(actionTexts(empty.get()),
              QStringList({QStringLiteral("Expand all groups"), QStringLiteral("Collapse all groups"),
                           QStringLiteral("Disable grouping")}));

    // On a group header: check, uncheck and delete that group; a header is no row, so the
    // entries for all groups follow.
    const QPoint onY = list.visualItemRect(list.groupItem(1)).center();
    // GroupAtPoint maps a point on a group header to that group's id.
    EXPECT_EQ(list.GroupAtPoint(onY), 1);
    auto group = list.listMenu(onY, false);
    ASSERT_TRUE(group);
    EXPECT_EQ(actionTexts(group.get()),
              QStringList({QStringLiteral("Check group: y"), QStringLiteral("Uncheck group: y"),
                           QStringLiteral("Delete group: y"), QStringLiteral("-"), QStringLiteral("Expand all groups"),
                           QStringLiteral("Collapse all groups"), QStringLiteral("Disable grouping")}));
    // On a row: nothing.
    EXPECT_FALSE(list.listMenu(list.visualItemRect(list.rowItem(0)).center(), false));
    // Without check boxes, checking changes nothing.
    actionNamed(group.get(), QStringLiteral("Check group: y"))->trigger();
    EXPECT_FALSE(list.GetCheck(1));
    // Deleting group y removes row b. Row a keeps index 0 and stays the only row of group 0.
    actionNamed(group.get(), QStringLiteral("Delete group: y"))->trigger();
    EXPECT_EQ(list.GetItemCount(), 1);
    EXPECT_EQ(list.GetItemText(0, 0), QStringLiteral("a"));
    EXPECT_EQ(list.GetGroupIds(), (std::vector<int>{0}));
    EXPECT_EQ(list.GetGroupRows(0), (std::vector<int>{0}));

    // A row under the point is not a group.
    EXPECT_EQ(list.GroupAtPoint(list.visualItemRect(list.rowItem(0)).center()), -1);

    // x = 5 lies inside the Item header, and that menu still offers "Disable grouping".
    auto disable = list.headerMenu(5);
    actionNamed(disable.get(), QStringLiteral("Disable grouping"))->trigger();
    EXPECT_FALSE(list.IsGroupViewEnabled());
    EXPECT_EQ(list.GetGroupCount(), 0);
    // Once grouping is off, the remaining row is a top-level item again.
    EXPECT_EQ(list.topLevelItemCount(), 1);
}

TEST_F(GroupedList, ARowOfAGroupKeepsTheFirstColumnsWidthForItsText)
{
    // After regrouping, the row sits under a group item; its first cell must still span at least
    // the 100-pixel column.
    addRow(QStringLiteral("iManufacturer"), QStringLiteral("x"));
    list.RegroupByColumn(1);
    list.show();
    QCoreApplication::processEvents();
    const QModelIndex cell = list.indexFromItem(list.rowItem(0), 0);
    EXPECT_GE(list.visualRect(cell).width(), 100);
}

TEST_F(GroupedList, WithCheckBoxesTheGroupEntriesCheckItsRows)
{
    // Check boxes are turned on before any row is added.
    list.SetCheckBoxes(true);
    addRow(QStringLiteral("a"), QStringLiteral("x"));
    addRow(QStringLiteral("b"), QStringLiteral("y"));
    addRow(QStringLiteral("c"), QStringLiteral("x"));
    list.RegroupByColumn(1);
    // Checks group x, rows 0 and 2, and leaves row 1 in group y unchecked.
    list.CheckGroupRows(0, true);
    EXPECT_TRUE(list.GetCheck(0));
    EXPECT_FALSE(list.GetCheck(1));
    EXPECT_TRUE(list.GetCheck(2));
    // Clicking group 1's task link ("Task: Check Group") checks that group's only row, row 1.
    list.OnLinkClick(1);
    EXPECT_TRUE(list.GetCheck(1));
}

} // namespace
} // namespace valkyn
