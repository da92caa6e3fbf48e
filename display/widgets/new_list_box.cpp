#include "display/widgets/new_list_box.h"

#include "display/widgets/save_question.h"
#include "engine/app_folders.h"
#include "engine/text_utils.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/message_boxes.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>

#include <algorithm>
#include <filesystem>
#include <string>

namespace valkyn {

CNewListBox::CNewListBox(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setUniformItemSizes(true);
}

void CNewListBox::writeLog(std::string_view text, const LocalTime& time, std::size_t repeats)
{
    const LogList::Change change = log_.append(text, time, repeats);
    if (change.removedFront > 0) {
        const std::size_t removed = std::min<std::size_t>(change.removedFront, count());
        // The lines not measured yet are the newest ones; those that leave the list are no
        // longer entries whose end the extent has to reach.
        const std::size_t measured = static_cast<std::size_t>(count()) - unmeasured_.size();
        if (removed > measured)
            unmeasured_.erase(unmeasured_.begin(),
                              unmeasured_.begin() + static_cast<std::ptrdiff_t>(removed - measured));
        model()->removeRows(0, static_cast<int>(removed));
    }
    const QString line = QString::fromStdString(log_.lines()[change.index]);
    if (change.kind == LogList::Change::Replaced)
        ReplaceLastLine(line);
    else
        AddLine(line);
}

int CNewListBox::AddLine(const QString& text)
{
    // Shown on one line; the entry keeps its text whole for copy and export.
    const QString shown = QString::fromStdString(logDisplayLine(text.toStdString()));
    unmeasured_.push_back(shown);
    auto* entry = new QListWidgetItem(shown);
    entry->setData(kEntryTextRole, text);
    addItem(entry);
    if (!followPending_) {
        followPending_ = true;
        QMetaObject::invokeMethod(this, &CNewListBox::FollowNewest, Qt::QueuedConnection);
    }
    return count() - 1;
}

int CNewListBox::horizontalExtent() const
{
    const QFontMetrics metrics = fontMetrics();
    for (const QString& line : unmeasured_) {
        const int width = metrics.horizontalAdvance(line);
        if (width > extent_)
            extent_ = width + 10;
    }
    unmeasured_.clear();
    return extent_;
}

void CNewListBox::FollowNewest()
{
    if (!followPending_)
        return;
    followPending_ = false;
    const int last = count() - 1;
    if (last < 0)
        return;
    setCurrentRow(last);
    scrollToItem(item(last));
}

void CNewListBox::ReplaceLastLine(const QString& text)
{
    // The entry that goes has its width counted, as every entry added had.
    horizontalExtent();
    if (count() > 0)
        delete takeItem(count() - 1);
    AddLine(text);
}

void CNewListBox::Copy()
{
    // The newest line, unless the user selected another since it came.
    FollowNewest();
    const QListWidgetItem* selected = currentItem();
    if (!selected || !selected->isSelected())
        return;
    QGuiApplication::clipboard()->setText(selected->data(kEntryTextRole).toString());
}

void CNewListBox::Clear()
{
    clear();
    log_.clear();
    extent_ = 10;
    unmeasured_.clear();
}

void CNewListBox::Export()
{
    const QString start = exportFolder_.isEmpty() ? QDir::homePath() : exportFolder_;
    // The log rule may write another name than the dialog gives (lower case, ".log" behind another
    // extension): the dialog asks nothing, the question is about the file written.
    const QString chosen =
        ui::fileDialogs().saveFile(this, QString(), start, QStringLiteral("(*.log)"), false, QStringLiteral("log"));
    if (chosen.isEmpty())
        return;
    exportFolder_ = QFileInfo(chosen).absolutePath();
    const std::string path = logExportPath(std::filesystem::path(chosen.toStdString())).string();
    if (!mayWriteSaveTarget(this, path))
        return;
    SaveRefusal refusal = SaveRefusal::None;
    if (ExportTo(QString::fromStdString(path), &refusal))
        return;
    if (refusal != SaveRefusal::None) {
        showSaveRefusal(this, path, refusal);
        return;
    }
    ui::messageBox(this, bIsChinese ? QStringLiteral("保存失败") : QStringLiteral("Save failed"));
}

bool CNewListBox::ExportTo(const QString& chosenPath, SaveRefusal* refusal)
{
    std::vector<std::string> entries;
    entries.reserve(static_cast<std::size_t>(count()));
    for (int i = 0; i < count(); ++i)
        entries.push_back(item(i)->data(kEntryTextRole).toString().toStdString());
    return exportLogLines(entries, logExportPath(std::filesystem::path(chosenPath.toStdString())), {}, refusal);
}

QStringList CNewListBox::lines() const
{
    QStringList out;
    for (int i = 0; i < count(); ++i)
        out << item(i)->text();
    return out;
}

void CNewListBox::paintEvent(QPaintEvent* event)
{
    executeDelayedItemsLayout();
    QListWidget::paintEvent(event);
}

void CNewListBox::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    menu.addAction(QStringLiteral("复制"), this, &CNewListBox::Copy);
    menu.addAction(QStringLiteral("清除"), this, &CNewListBox::Clear);
    menu.addAction(QStringLiteral("导出"), this, &CNewListBox::Export);
    menu.exec(event->globalPos());
    setFocus();
    event->accept();
}

} // namespace valkyn
