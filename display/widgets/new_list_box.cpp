#include "display/widgets/new_list_box.h"

#include "engine/app_folders.h"
#include "engine/text_utils.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/message_boxes.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>

#include <algorithm>
#include <filesystem>
#include <string>

#include <langinfo.h>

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
    if (change.removedFront > 0)
        model()->removeRows(0, static_cast<int>(std::min<std::size_t>(change.removedFront, count())));
    const QString line = QString::fromStdString(log_.lines()[change.index]);
    if (change.kind == LogList::Change::Replaced)
        ReplaceLastLine(line);
    else
        AddLine(line);
}

int CNewListBox::AddLine(const QString& text)
{
    const int width = fontMetrics().horizontalAdvance(text);
    if (width > extent_)
        extent_ = width + 10;
    addItem(text);
    const int index = count() - 1;
    setCurrentRow(index);
    scrollToItem(item(index));
    return index;
}

void CNewListBox::ReplaceLastLine(const QString& text)
{
    if (count() > 0)
        delete takeItem(count() - 1);
    AddLine(text);
}

void CNewListBox::Copy()
{
    const QListWidgetItem* selected = currentItem();
    if (!selected || !selected->isSelected())
        return;
    QGuiApplication::clipboard()->setText(selected->text());
}

void CNewListBox::Clear()
{
    clear();
    log_.clear();
    extent_ = 10;
}

void CNewListBox::Export()
{
    const QString chosen = ui::fileDialogs().saveFile(this, QString(), QString(), QStringLiteral("(*.log)"), true);
    if (chosen.isEmpty())
        return;
    if (!ExportTo(chosen))
        ui::messageBox(this, bIsChinese ? QStringLiteral("保存失败") : QStringLiteral("Save failed"));
}

bool CNewListBox::ExportTo(const QString& chosenPath)
{
    const std::filesystem::path path = logExportPath(std::filesystem::path(chosenPath.toStdString()));
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Qt takes every Unix system for UTF-8; the file is written in the locale's own character set
    // (as the log list model exports), characters it cannot hold as '?'.
    const char* codeset = nl_langinfo(CODESET);
    const std::string charset = codeset ? codeset : "";
    const bool utf8 = charset.empty() || charset == "UTF-8" || charset == "ANSI_X3.4-1968" || charset == "ASCII" ||
                      charset == "US-ASCII";
    for (int i = 0; i < count(); ++i) {
        std::string bytes = item(i)->text().toStdString();
        if (!utf8)
            bytes = utf8ToCharset(bytes, charset.c_str());
        bytes += "\r\n";
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }
    file.close();
    return file.error() == QFileDevice::NoError;
}

QStringList CNewListBox::lines() const
{
    QStringList out;
    for (int i = 0; i < count(); ++i)
        out << item(i)->text();
    return out;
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
