#pragma once
// The log list: one entry per log line, the newest selected (and so scrolled into view), with a
// context menu to copy the selected line, clear the list and export it to a log file. The output
// pane and the loop-test dialog each hold one.
//
// Entries are in the list as soon as they are added; selecting the newest and scrolling to it is
// done once for all the lines added during one turn of the event loop. Done for every line, each
// selection makes the list lay out all its entries again, so a flood of texts cost more per line
// the longer the list grew and held up the user interface for seconds.
//
// Every entry is one line of the same height, so the list places its rows by arithmetic: row r
// stands r row heights down, as wide as the viewport or the widest line seen. An added entry
// costs no layout of the entries before it; the item view's own layout (a pass over every entry
// after each insertion) is never run, and selecting, scrolling and painting need none.
#include "engine/log_list.h"

#include <QListWidget>
#include <QString>

#include <algorithm>

#include <string_view>

namespace valkyn {

class CNewListBox : public QListWidget {
    Q_OBJECT
public:
    explicit CNewListBox(QWidget* parent = nullptr);

    // Writes one log text: the time prefix and the repeat rule of the list's LogList, then the
    // entry is added or the last one replaced.
    void writeLog(std::string_view text, const LocalTime& time, std::size_t repeats = 1);

    // Appends an entry and returns its index; widens the horizontal extent when the text is wider
    // than every entry so far. The entry shows on one line (logDisplayLine). The newest entry is
    // selected and scrolled into view when the current turn of the event loop ends (FollowNewest).
    int AddLine(const QString& text);
    // Replaces the newest entry (a repeated text with its count).
    void ReplaceLastLine(const QString& text);

    // Selects the newest entry and scrolls it into view, when lines were added since the last
    // time; otherwise nothing changes (a line the user selected since stays selected).
    void FollowNewest();
    // Lines were added that the list has not selected and scrolled to yet.
    bool followPending() const { return followPending_; }

    // The context-menu commands. The copy takes the selected entry's whole text; the export
    // dialog opens in the folder of this list's last export (the home folder at first).
    void Copy();
    void Clear();
    void Export();

    // Writes every entry on one line followed by CR LF (logExportText), in the character set of the
    // user's locale, to the file made of the chosen path by logExportPath (the folder stays as
    // chosen; the file name is lowered and gets ".log" unless it contains it). False when the file
    // could not be written; a file that is no regular one (or a capture piece) is refused, its
    // reason in *refusal.
    bool ExportTo(const QString& chosenPath, SaveRefusal* refusal = nullptr);

    // The widest entry's width with a margin: every line is measured as it is added, with the
    // list's font; lines replaced or removed keep their width counted.
    int horizontalExtent() const { return extent_; }
    // The entries as shown.
    QStringList lines() const;
    // The text an entry was added with, whole.
    static constexpr int kEntryTextRole = Qt::UserRole;

    // Placement by row: see the note at the top.
    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    // Brings the scroll ranges up to date; the rows need no placing.
    void doItemsLayout() override;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Draws the rows the area shows, straight from the entries: an entry added a moment ago is
    // drawn before any layout has run.
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;

private:
    int rowHeight() const;
    // Whole rows the viewport holds, at least one.
    int rowsInView() const;
    int contentWidth() const { return std::max(viewport()->width(), horizontalExtent()); }

    LogList log_;
    mutable int rowHeight_ = 0;
    // The number of entries the scroll ranges were last set for.
    int rangeRows_ = -1;
    int extent_ = 0;
    bool followPending_ = false;
    QString exportFolder_;
};

} // namespace valkyn
