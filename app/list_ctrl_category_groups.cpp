/*
 * A tree widget that acts as a list with optional groups. rows_ and groups_ hold the state that
 * counts: cell texts, check flag and group id per row, and header, subtitle, task, footer and
 * state bits per group. Every mutator edits that state and then calls rebuild, which deletes and
 * recreates all tree items. So a QTreeWidgetItem pointer never outlives the next change. In group
 * view each group with rows becomes a top-level header item with its rows and an optional footer
 * as children. Each item is tagged through data roles on column 0, which lets user collapses,
 * expands and check clicks be written back into the state.
 */
#include "app/list_ctrl_category_groups.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>

#include <algorithm>

namespace valkyn {
namespace {
// These roles are set on column 0 only, so every lookup reads column 0.
constexpr int kRoleRow = Qt::UserRole + 1;   // row index of a row item
constexpr int kRoleGroup = Qt::UserRole + 2; // group id of a group header item
constexpr int kRoleKind = Qt::UserRole + 3;  // 0 row, 1 group header, 2 group footer

// The override cursor is restored in the destructor, so it is undone on every way out of the
// scope.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};
} // namespace

CListCtrl_Category_Groups::CListCtrl_Category_Groups(QWidget* parent) : QTreeWidget(parent)
{
    // Full-row selection with grid-like alternating rows and movable columns.
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAlternatingRowColors(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAllColumnsShowFocus(true);
    header()->setSectionsMovable(true);
    // Rows of a group are hardly indented, as in a list; the first column makes room for it.
    setIndentation(12);
    header()->setStretchLastSection(true);
    header()->setContextMenuPolicy(Qt::CustomContextMenu);
    setColumnCount(0);
    connect(header(), &QWidget::customContextMenuRequested, this, &CListCtrl_Category_Groups::onHeaderMenu);
    // While rebuild runs, the handler returns at once; otherwise only a header item (kind 1)
    // toggled open or shut updates its group's kStateCollapsed bit.
    connect(this, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
        if (rebuilding_ || item->data(0, kRoleKind).toInt() != 1)
            return;
        if (Group* g = findGroup(item->data(0, kRoleGroup).toInt()))
            g->state |= kStateCollapsed;
    });
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        if (rebuilding_ || item->data(0, kRoleKind).toInt() != 1)
            return;
        if (Group* g = findGroup(item->data(0, kRoleGroup).toInt()))
            g->state &= ~kStateCollapsed;
    });
    // Check states set by rebuild are ignored through rebuilding_; a user click on a row's column
    // 0 is copied into that row's `checked` through kRoleRow.
    connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        if (rebuilding_ || column != 0 || item->data(0, kRoleKind).toInt() != 0)
            return;
        const int row = item->data(0, kRoleRow).toInt();
        if (row >= 0 && row < GetItemCount())
            rows_[static_cast<std::size_t>(row)].checked = item->checkState(0) == Qt::Checked;
    });
}

int CListCtrl_Category_Groups::InsertColumn(int column, const QString& heading, int width)
{
    // The position is clamped into 0..GetColumnCount(), so with 3 columns a request for column 7
    // inserts at 3.
    column = std::clamp(column, 0, GetColumnCount());
    headings_.insert(headings_.begin() + column, heading);
    // Rows with too few cells are left short, because a missing cell already reads as an empty
    // string.
    for (Row& r : rows_)
        if (r.cells.size() > column)
            r.cells.insert(column, QString());
    QStringList labels;
    for (const QString& h : headings_)
        labels << h;
    setColumnCount(GetColumnCount());
    setHeaderLabels(labels);
    // In group view a row sits behind its group's arrow and its own indent: the first column gets
    // room for both, so that its text keeps the width asked for.
    setColumnWidth(column, column == 0 ? width + 2 * indentation() : width);
    rebuild();
    return column;
}

QString CListCtrl_Category_Groups::GetColumnHeading(int column) const
{
    return column >= 0 && column < GetColumnCount() ? headings_[static_cast<std::size_t>(column)] : QString();
}

int CListCtrl_Category_Groups::InsertItem(int row, const QString& text)
{
    // The row is clamped into 0..GetItemCount() like a column, and it starts with only its first
    // cell.
    row = std::clamp(row, 0, GetItemCount());
    Row r;
    r.cells << text;
    rows_.insert(rows_.begin() + row, r);
    rebuild();
    return row;
}

bool CListCtrl_Category_Groups::SetItemText(int row, int column, const QString& text)
{
    // max(1, …) lets column 0 be written before any column exists; the missing cells are padded
    // with empty strings.
    if (row < 0 || row >= GetItemCount() || column < 0 || column >= std::max(1, GetColumnCount()))
        return false;
    QStringList& cells = rows_[static_cast<std::size_t>(row)].cells;
    while (cells.size() <= column)
        cells << QString();
    cells[column] = text;
    rebuild();
    return true;
}

QString CListCtrl_Category_Groups::GetItemText(int row, int column) const
{
    if (row < 0 || row >= GetItemCount())
        return {};
    const QStringList& cells = rows_[static_cast<std::size_t>(row)].cells;
    return column >= 0 && column < cells.size() ? cells[column] : QString();
}

void CListCtrl_Category_Groups::DeleteAllItems()
{
    rows_.clear();
    rebuild();
}

bool CListCtrl_Category_Groups::DeleteItem(int row)
{
    if (row < 0 || row >= GetItemCount())
        return false;
    rows_.erase(rows_.begin() + row);
    rebuild();
    return true;
}

void CListCtrl_Category_Groups::SetCheckBoxes(bool on)
{
    checkBoxes_ = on;
    rebuild();
}

bool CListCtrl_Category_Groups::GetCheck(int row) const
{
    return row >= 0 && row < GetItemCount() && rows_[static_cast<std::size_t>(row)].checked;
}

void CListCtrl_Category_Groups::SetCheck(int row, bool check)
{
    // With check boxes off the call does nothing, though GetCheck still reports the stored flag.
    if (!checkBoxes_ || row < 0 || row >= GetItemCount())
        return;
    rows_[static_cast<std::size_t>(row)].checked = check;
    rebuild();
}

void CListCtrl_Category_Groups::EnableGroupView(bool on)
{
    groupView_ = on;
    rebuild();
}

// Every row loses its group, so if group view stays on the tree shows nothing until groups and
// memberships are set again.
void CListCtrl_Category_Groups::RemoveAllGroups()
{
    groups_.clear();
    for (Row& r : rows_)
        r.group = -1;
    rebuild();
}

std::vector<int> CListCtrl_Category_Groups::GetGroupIds() const
{
    std::vector<int> ids;
    for (const Group& g : groups_)
        ids.push_back(g.id);
    return ids;
}

// A group id already in use returns -1; otherwise the group goes in at the clamped position, which
// is also its place in group view.
int CListCtrl_Category_Groups::AddGroup(int position, int groupId, const QString& header, unsigned state,
                                        Qt::Alignment alignment)
{
    if (findGroup(groupId))
        return -1;
    position = std::clamp(position, 0, GetGroupCount());
    Group g;
    g.id = groupId;
    g.header = header;
    g.state = state;
    g.alignment = alignment;
    groups_.insert(groups_.begin() + position, g);
    rebuild();
    return position;
}

// The id is not checked against groups_; a row whose id has no group is hidden in group view.
bool CListCtrl_Category_Groups::SetRowGroup(int row, int groupId)
{
    if (row < 0 || row >= GetItemCount())
        return false;
    rows_[static_cast<std::size_t>(row)].group = groupId;
    rebuild();
    return true;
}

int CListCtrl_Category_Groups::GetRowGroup(int row) const
{
    return row >= 0 && row < GetItemCount() ? rows_[static_cast<std::size_t>(row)].group : -1;
}

std::vector<int> CListCtrl_Category_Groups::GetGroupRows(int groupId) const
{
    std::vector<int> out;
    for (int i = 0; i < GetItemCount(); ++i)
        if (rows_[static_cast<std::size_t>(i)].group == groupId)
            out.push_back(i);
    return out;
}

QString CListCtrl_Category_Groups::GetGroupTitle(int groupId) const
{
    const Group* g = findGroup(groupId);
    return g ? g->header : QString();
}

QString CListCtrl_Category_Groups::GetGroupSubtitle(int groupId) const
{
    const Group* g = findGroup(groupId);
    return g ? g->subtitle : QString();
}

QString CListCtrl_Category_Groups::GetGroupTask(int groupId) const
{
    const Group* g = findGroup(groupId);
    return g ? g->task : QString();
}

QString CListCtrl_Category_Groups::GetGroupFooter(int groupId) const
{
    const Group* g = findGroup(groupId);
    return g ? g->footer : QString();
}

// Every bit in `state` must be set, so a state of 0 is true for any existing group.
bool CListCtrl_Category_Groups::GroupHasState(int groupId, unsigned state) const
{
    const Group* g = findGroup(groupId);
    return g && (g->state & state) == state;
}

void CListCtrl_Category_Groups::ChangeGroupState(int groupId, unsigned state)
{
    if (!IsGroupStateSupported())
        return;
    Group* g = findGroup(groupId);
    if (!g)
        return;
    // Once a group is collapsible it stays so: ChangeGroupState(id, kStateCollapsed) on a
    // collapsible group stores collapsible | collapsed.
    if (g->state & kStateCollapsible)
        state |= kStateCollapsible;
    g->state = state;
    rebuild();
}

void CListCtrl_Category_Groups::SetGroupFooterText(int groupId, const QString& text, Qt::Alignment alignment)
{
    if (!IsGroupStateSupported())
        return;
    if (Group* g = findGroup(groupId)) {
        g->footer = text;
        g->footerAlignment = alignment;
        rebuild();
    }
}

void CListCtrl_Category_Groups::SetGroupSubtitleText(int groupId, const QString& text)
{
    if (!IsGroupStateSupported())
        return;
    if (Group* g = findGroup(groupId)) {
        g->subtitle = text;
        rebuild();
    }
}

void CListCtrl_Category_Groups::SetGroupTaskText(int groupId, const QString& text)
{
    if (!IsGroupStateSupported())
        return;
    if (Group* g = findGroup(groupId)) {
        g->task = text;
        rebuild();
    }
}

// Only header items answer; rows, footers and empty space give -1, as does a list outside group
// view.
int CListCtrl_Category_Groups::GroupAtPoint(const QPoint& viewportPoint) const
{
    if (!groupView_)
        return -1;
    const QTreeWidgetItem* item = itemAt(viewportPoint);
    if (!item || item->data(0, kRoleKind).toInt() != 1)
        return -1;
    return item->data(0, kRoleGroup).toInt();
}

void CListCtrl_Category_Groups::CheckGroupRows(int groupId, bool check)
{
    if (!checkBoxes_)
        return;
    for (Row& r : rows_)
        if (r.group == groupId)
            r.checked = check;
    rebuild();
}

void CListCtrl_Category_Groups::RemoveGroupAndRows(int groupId)
{
    // The rows go first, and the row indices of the remaining rows shift down with them.
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [groupId](const Row& r) { return r.group == groupId; }),
                rows_.end());
    groups_.erase(std::remove_if(groups_.begin(), groups_.end(), [groupId](const Group& g) { return g.id == groupId; }),
                  groups_.end());
    rebuild();
}

void CListCtrl_Category_Groups::CollapseGroups()
{
    if (!IsGroupStateSupported())
        return;
    // Groups without rows are skipped, since rebuild does not show them.
    for (Group& g : groups_)
        if (!GetGroupRows(g.id).empty() && !(g.state & kStateCollapsed))
            g.state |= kStateCollapsed;
    rebuild();
}

void CListCtrl_Category_Groups::ExpandGroups()
{
    if (!IsGroupStateSupported())
        return;
    for (Group& g : groups_)
        if (!GetGroupRows(g.id).empty() && (g.state & kStateCollapsed))
            g.state &= ~kStateCollapsed;
    rebuild();
}

// Groups rows by the text of one column. Each distinct text becomes a group whose id is its order
// of first appearance, and a missing cell counts as empty text. For example the texts A, B, A, C
// give group 0 "A" with 2 rows, 1 "B" and 2 "C". An empty list turns group view off and returns
// false.
bool CListCtrl_Category_Groups::RegroupByColumn(int column)
{
    WaitCursor wait;
    ShowSortArrow(-1, true);
    // Painting is held off until the rebuild is done, and the viewport is then repainted once.
    setUpdatesEnabled(false);
    groups_.clear();
    for (Row& r : rows_)
        r.group = -1;
    groupView_ = GetItemCount() > 0;
    if (groupView_) {
        std::vector<QString> texts;
        for (Row& r : rows_) {
            const QString text = column >= 0 && column < r.cells.size() ? r.cells[column] : QString();
            auto it = std::find(texts.begin(), texts.end(), text);
            if (it == texts.end()) {
                texts.push_back(text);
                it = texts.end() - 1;
            }
            r.group = static_cast<int>(it - texts.begin());
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            Group g;
            g.id = static_cast<int>(i);
            g.header = texts[i];
            g.state = kStateCollapsible;
            g.alignment = Qt::AlignLeft;
            g.task = QStringLiteral("Task: Check Group");
            // GetGroupRows can count here because every row's group was assigned in the loop
            // above.
            g.subtitle = QString::asprintf("Subtitle: %i rows", static_cast<int>(GetGroupRows(g.id).size()));
            g.footer = QStringLiteral("Group Footer");
            g.footerAlignment = Qt::AlignHCenter;
            groups_.push_back(g);
        }
    }
    rebuild();
    setUpdatesEnabled(true);
    viewport()->update();
    return groupView_;
}

// Only the header indicator changes; the rows are never reordered.
void CListCtrl_Category_Groups::ShowSortArrow(int column, bool ascending)
{
    sortColumn_ = column;
    ascending_ = ascending;
    // The list is never sorted; column -1 clears every arrow.
    header()->setSortIndicatorShown(column >= 0);
    if (column >= 0)
        header()->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void CListCtrl_Category_Groups::OnLinkClick(int groupId)
{
    CheckGroupRows(groupId, true);
}

std::unique_ptr<QMenu> CListCtrl_Category_Groups::headerMenu(int headerX)
{
    // logicalIndexAt maps the click through moved sections, so the menu names the column that was
    // clicked, not its visual position.
    const int column = header()->logicalIndexAt(headerX);
    if (column < 0 || column >= GetColumnCount())
        return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    menu->addAction(QStringLiteral("Group by: ") + GetColumnHeading(column), this,
                    [this, column] { RegroupByColumn(column); });
    if (groupView_)
        menu->addAction(QStringLiteral("Disable grouping"), this, [this] { disableGrouping(); });
    return menu;
}

std::unique_ptr<QMenu> CListCtrl_Category_Groups::listMenu(const QPoint& viewportPoint, bool fromKeyboard)
{
    // Menus appear only in group view and only for mouse requests; a keyboard request gets none.
    if (!groupView_ || fromKeyboard)
        return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    const int groupId = GroupAtPoint(viewportPoint);
    if (groupId >= 0) {
        const QString title = GetGroupTitle(groupId);
        menu->addAction(QStringLiteral("Check group: ") + title, this,
                        [this, groupId] { CheckGroupRows(groupId, true); });
        menu->addAction(QStringLiteral("Uncheck group: ") + title, this,
                        [this, groupId] { CheckGroupRows(groupId, false); });
        menu->addAction(QStringLiteral("Delete group: ") + title, this,
                        [this, groupId] { RemoveGroupAndRows(groupId); });
        menu->addSeparator();
    }
    // A group header is no row: the entries for all groups follow there too.
    const QTreeWidgetItem* item = itemAt(viewportPoint);
    // Footers, group headers and empty space all count as not over a row.
    const bool overRow = item && item->data(0, kRoleKind).toInt() == 0;
    if (!overRow) {
        if (IsGroupStateSupported()) {
            menu->addAction(QStringLiteral("Expand all groups"), this, [this] { ExpandGroups(); });
            menu->addAction(QStringLiteral("Collapse all groups"), this, [this] { CollapseGroups(); });
        }
        menu->addAction(QStringLiteral("Disable grouping"), this, [this] { disableGrouping(); });
    }
    // Over a row that has no group header there is nothing to offer, so no menu is shown.
    if (menu->actions().isEmpty())
        return nullptr;
    return menu;
}

void CListCtrl_Category_Groups::contextMenuEvent(QContextMenuEvent* event)
{
    const bool keyboard = event->reason() == QContextMenuEvent::Keyboard;
    auto menu = listMenu(viewport()->mapFromGlobal(event->globalPos()), keyboard);
    if (menu)
        menu->exec(event->globalPos());
    // The event is accepted even when no menu was shown.
    event->accept();
}

void CListCtrl_Category_Groups::onHeaderMenu(const QPoint& pos)
{
    auto menu = headerMenu(pos.x());
    if (menu)
        menu->exec(header()->mapToGlobal(pos));
}

// This is a linear search over the top-level items and one level of children, which covers both
// the flat layout and group view.
QTreeWidgetItem* CListCtrl_Category_Groups::rowItem(int row) const
{
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = topLevelItem(i);
        if (top->data(0, kRoleKind).toInt() == 0 && top->data(0, kRoleRow).toInt() == row)
            return top;
        for (int j = 0; j < top->childCount(); ++j) {
            QTreeWidgetItem* child = top->child(j);
            if (child->data(0, kRoleKind).toInt() == 0 && child->data(0, kRoleRow).toInt() == row)
                return child;
        }
    }
    return nullptr;
}

// Group headers exist only at the top level and only in group view.
QTreeWidgetItem* CListCtrl_Category_Groups::groupItem(int groupId) const
{
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = topLevelItem(i);
        if (top->data(0, kRoleKind).toInt() == 1 && top->data(0, kRoleGroup).toInt() == groupId)
            return top;
    }
    return nullptr;
}

CListCtrl_Category_Groups::Group* CListCtrl_Category_Groups::findGroup(int groupId)
{
    for (Group& g : groups_)
        if (g.id == groupId)
            return &g;
    return nullptr;
}

const CListCtrl_Category_Groups::Group* CListCtrl_Category_Groups::findGroup(int groupId) const
{
    for (const Group& g : groups_)
        if (g.id == groupId)
            return &g;
    return nullptr;
}

void CListCtrl_Category_Groups::disableGrouping()
{
    groups_.clear();
    for (Row& r : rows_)
        r.group = -1;
    groupView_ = false;
    rebuild();
}

void CListCtrl_Category_Groups::rebuild()
{
    rebuilding_ = true;
    // clear() deletes every item, so all item pointers handed out before this call become invalid.
    clear();
    auto makeRow = [this](int index) {
        const Row& r = rows_[static_cast<std::size_t>(index)];
        auto* item = new QTreeWidgetItem;
        for (int c = 0; c < r.cells.size(); ++c)
            item->setText(c, r.cells[c]);
        item->setData(0, kRoleRow, index);
        item->setData(0, kRoleKind, 0);
        if (checkBoxes_) {
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(0, r.checked ? Qt::Checked : Qt::Unchecked);
        }
        return item;
    };
    if (!groupView_) {
        setRootIsDecorated(false);
        for (int i = 0; i < GetItemCount(); ++i)
            addTopLevelItem(makeRow(i));
    } else {
        setRootIsDecorated(true);
        // Rows that belong to no group are not shown in group view, nor are groups without rows.
        for (const Group& g : groups_) {
            const std::vector<int> rows = GetGroupRows(g.id);
            if (rows.empty())
                continue;
            auto* head = new QTreeWidgetItem;
            head->setText(0, g.header);
            head->setTextAlignment(0, g.alignment | Qt::AlignVCenter);
            // The subtitle needs a second column to appear in.
            if (!g.subtitle.isEmpty() && columnCount() > 1)
                head->setText(1, g.subtitle);
            if (!g.task.isEmpty())
                head->setToolTip(0, g.task);
            QFont f = font();
            f.setBold(true);
            head->setFont(0, f);
            head->setForeground(0, palette().brush(QPalette::Highlight));
            head->setData(0, kRoleGroup, g.id);
            head->setData(0, kRoleKind, 1);
            // With no selectable or checkable flag, a header can be neither selected nor checked.
            head->setFlags(Qt::ItemIsEnabled);
            addTopLevelItem(head);
            for (int i : rows)
                head->addChild(makeRow(i));
            if (!g.footer.isEmpty()) {
                auto* foot = new QTreeWidgetItem;
                foot->setText(0, g.footer);
                foot->setTextAlignment(0, g.footerAlignment | Qt::AlignVCenter);
                foot->setData(0, kRoleKind, 2);
                foot->setFlags(Qt::ItemIsEnabled);
                head->addChild(foot);
                // The span is set only after addChild, because it takes effect only once the item
                // belongs to a tree.
                foot->setFirstColumnSpanned(true);
            }
            // A header without a subtitle spans the whole row, so a long title is not clipped to
            // column 0.
            head->setFirstColumnSpanned(g.subtitle.isEmpty());
            // Expansion is set after the children are added, from the group's kStateCollapsed bit.
            head->setExpanded(!(g.state & kStateCollapsed));
        }
    }
    rebuilding_ = false;
}

} // namespace valkyn
