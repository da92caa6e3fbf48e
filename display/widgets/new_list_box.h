#pragma once
// The log list: one entry per log line, the newest selected (and so scrolled into view), with a
// context menu to copy the selected line, clear the list and export it to a log file. The output
// pane and the loop-test dialog each hold one.
#include "engine/log_list.h"

#include <QListWidget>
#include <QString>

#include <string_view>

namespace valkyn {

class CNewListBox : public QListWidget {
    Q_OBJECT
public:
    explicit CNewListBox(QWidget* parent = nullptr);

    // Writes one log text: the time prefix and the repeat rule of the list's LogList, then the
    // entry is added or the last one replaced.
    void writeLog(std::string_view text, const LocalTime& time, std::size_t repeats = 1);

    // Appends an entry, selects it and returns its index; widens the horizontal extent when the
    // text is wider than every entry so far.
    int AddLine(const QString& text);
    // Replaces the newest entry (a repeated text with its count).
    void ReplaceLastLine(const QString& text);

    // The context-menu commands.
    void Copy();
    void Clear();
    void Export();

    // Writes every entry followed by CR LF, in the character set of the user's locale, to the
    // file made of the chosen path by logExportPath (the folder stays as chosen; the file name is
    // lowered and gets ".log" unless it contains it). False when the file could not be opened.
    bool ExportTo(const QString& chosenPath);

    int horizontalExtent() const { return extent_; }
    QStringList lines() const;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    LogList log_;
    int extent_ = 0;
};

} // namespace valkyn
