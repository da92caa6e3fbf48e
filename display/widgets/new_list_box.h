#pragma once
// The log list: one entry per log line, the newest selected (and so scrolled into view), with a
// context menu to copy the selected line, clear the list and export it to a log file. The output
// pane and the loop-test dialog each hold one.
//
// Entries are in the list as soon as they are added; selecting the newest and scrolling to it is
// done once for all the lines added during one turn of the event loop. Done for every line, each
// selection makes the list lay out all its entries again, so a flood of texts cost more per line
// the longer the list grew and held up the user interface for seconds.
#include "engine/log_list.h"

#include <QListWidget>
#include <QString>

#include <string_view>
#include <vector>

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

    // Writes every entry once followed by CR LF (logExportText), in the character set of the
    // user's locale, to the file made of the chosen path by logExportPath (the folder stays as
    // chosen; the file name is lowered and gets ".log" unless it contains it). False when the file
    // could not be written; a file that is no regular one (or a capture piece) is refused, its
    // reason in *refusal.
    bool ExportTo(const QString& chosenPath, SaveRefusal* refusal = nullptr);

    // Measured when asked for: measuring every line as it came cost most of the time a flood of
    // lines took. The lines are measured in the order they came, with the list's font.
    int horizontalExtent() const;
    // The entries as shown.
    QStringList lines() const;
    // The text an entry was added with, whole.
    static constexpr int kEntryTextRole = Qt::UserRole;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Lays the entries out before they are drawn. Every added entry makes the list drop its layout
    // and lay out again on a timer; while entries keep coming, the paint that follows them would
    // find no layout and draw an empty list.
    void paintEvent(QPaintEvent* event) override;

private:
    LogList log_;
    mutable int extent_ = 0;
    // The lines shown since the extent was last brought up to date, in order: the newest entries
    // of the list.
    mutable std::vector<QString> unmeasured_;
    bool followPending_ = false;
    QString exportFolder_;
};

} // namespace valkyn
