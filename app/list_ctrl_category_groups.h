#pragma once
// A details list whose rows can be shown in collapsible groups. The rows and groups live in this
// object; the tree widget shows them (group headers as top-level items, their rows below them, or
// the rows alone while group view is off). The context menus regroup by a column, collapse and
// expand all groups, delete a group and switch grouping off.
#include <QString>
#include <QStringList>
#include <QTreeWidget>

#include <memory>
#include <vector>

class QMenu;

namespace valkyn {

class CListCtrl_Category_Groups : public QTreeWidget {
    Q_OBJECT
public:
    // Group states as the list keeps them.
    static constexpr unsigned kStateNormal = 0;
    static constexpr unsigned kStateCollapsed = 1;
    static constexpr unsigned kStateCollapsible = 8;

    explicit CListCtrl_Category_Groups(QWidget* parent = nullptr);

    // Columns and rows.
    int InsertColumn(int column, const QString& heading, int width);
    int GetColumnCount() const { return static_cast<int>(headings_.size()); }
    QString GetColumnHeading(int column) const;
    int InsertItem(int row, const QString& text); // returns the new row's index
    bool SetItemText(int row, int column, const QString& text);
    QString GetItemText(int row, int column) const;
    int GetItemCount() const { return static_cast<int>(rows_.size()); }
    void DeleteAllItems();
    bool DeleteItem(int row);
    void SetCheckBoxes(bool on);
    bool HasCheckBoxes() const { return checkBoxes_; }
    bool GetCheck(int row) const;
    void SetCheck(int row, bool check);

    // Groups.
    void EnableGroupView(bool on);
    bool IsGroupViewEnabled() const { return groupView_; }
    bool IsGroupStateSupported() const { return groupView_; }
    void RemoveAllGroups();
    int GetGroupCount() const { return static_cast<int>(groups_.size()); }
    std::vector<int> GetGroupIds() const; // in display order
    int AddGroup(int position, int groupId, const QString& header, unsigned state = kStateNormal,
                 Qt::Alignment alignment = Qt::AlignLeft);
    bool SetRowGroup(int row, int groupId);
    int GetRowGroup(int row) const;
    std::vector<int> GetGroupRows(int groupId) const;
    QString GetGroupTitle(int groupId) const;
    QString GetGroupSubtitle(int groupId) const;
    QString GetGroupTask(int groupId) const;
    QString GetGroupFooter(int groupId) const;
    bool GroupHasState(int groupId, unsigned state) const;
    void ChangeGroupState(int groupId, unsigned state);
    void SetGroupFooterText(int groupId, const QString& text, Qt::Alignment alignment = Qt::AlignHCenter);
    void SetGroupSubtitleText(int groupId, const QString& text);
    void SetGroupTaskText(int groupId, const QString& text);
    // The group whose header is under a point of the viewport, or -1 (also over a row, or while
    // group view is off).
    int GroupAtPoint(const QPoint& viewportPoint) const;
    void CheckGroupRows(int groupId, bool check);
    void RemoveGroupAndRows(int groupId);
    void CollapseGroups();
    void ExpandGroups();
    // Groups the rows by the distinct texts of one column, in the order of their first row.
    bool RegroupByColumn(int column);
    void ShowSortArrow(int column, bool ascending);
    // The task link of a group was clicked: checks its rows.
    void OnLinkClick(int groupId);

    // The context menus, built as they would be shown (tests inspect and trigger their actions).
    // headerX: the x position in the header's coordinates.
    std::unique_ptr<QMenu> headerMenu(int headerX);
    // viewportPoint, or fromKeyboard when the menu was asked for with the keyboard.
    std::unique_ptr<QMenu> listMenu(const QPoint& viewportPoint, bool fromKeyboard);

    // The item that shows a row or a group header (for tests and hit-testing); nullptr when hidden.
    QTreeWidgetItem* rowItem(int row) const;
    QTreeWidgetItem* groupItem(int groupId) const;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    struct Row {
        QStringList cells;
        int group = -1;
        bool checked = false;
    };
    struct Group {
        int id = 0;
        QString header;
        unsigned state = kStateNormal;
        Qt::Alignment alignment = Qt::AlignLeft;
        QString subtitle;
        QString task;
        QString footer;
        Qt::Alignment footerAlignment = Qt::AlignHCenter;
    };

    Group* findGroup(int groupId);
    const Group* findGroup(int groupId) const;
    void rebuild();
    void disableGrouping();
    void onHeaderMenu(const QPoint& pos);

    std::vector<QString> headings_;
    std::vector<Row> rows_;
    std::vector<Group> groups_;
    bool groupView_ = false;
    bool checkBoxes_ = false;
    bool rebuilding_ = false;
    int sortColumn_ = -1;
    bool ascending_ = false;
};

} // namespace valkyn
