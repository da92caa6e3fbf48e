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
#include <QPainter>
#include <QScrollBar>
#include <QStyle>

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
    // The vertical scroll bar counts rows (see verticalOffset).
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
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
    // Shown on one line; the entry keeps its text whole for copy and export.
    const QString shown = QString::fromStdString(logDisplayLine(text.toStdString()));
    // Measured as it comes, inside the pane's slice of time: measuring a turn's lines all at once
    // when the list follows them took a turn many times as long as the slice that wrote them.
    const int width = fontMetrics().horizontalAdvance(shown);
    if (width > extent_)
        extent_ = width + 10;
    auto* entry = new QListWidgetItem(shown);
    entry->setData(kEntryTextRole, text);
    addItem(entry);
    if (!followPending_) {
        followPending_ = true;
        QMetaObject::invokeMethod(this, &CNewListBox::FollowNewest, Qt::QueuedConnection);
    }
    return count() - 1;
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
    // Through this list's placement: scrollToItem places by the list view's own layout, which
    // this list never runs, and scrolled to the top once a line was wider than the view.
    scrollTo(model()->index(last, 0, rootIndex()));
}

void CNewListBox::ReplaceLastLine(const QString& text)
{
    // The entry that goes keeps its width counted, as every entry added has.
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
}

void CNewListBox::Export()
{
    const QString start = exportFolder_.isEmpty() ? QDir::homePath() : exportFolder_;
    // The log rule may write another name than the dialog gives (lower case, ".log" behind another
    // extension): the dialog asks nothing, the question is about the file written.
    const QString filter = bIsChinese ? QStringLiteral("日志文件 (*.log)") : QStringLiteral("Log files (*.log)");
    const QString chosen = ui::fileDialogs().saveFile(this, QString(), start, filter, false, QStringLiteral("log"));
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

int CNewListBox::rowHeight() const
{
    if (rowHeight_ <= 0 && count() > 0)
        rowHeight_ = std::max(1, sizeHintForIndex(model()->index(0, 0, rootIndex())).height());
    return std::max(1, rowHeight_);
}

int CNewListBox::rowsInView() const
{
    return std::max(1, viewport()->height() / rowHeight());
}

QRect CNewListBox::visualRect(const QModelIndex& index) const
{
    if (!index.isValid() || index.column() != 0 || index.parent() != rootIndex() || index.row() >= count())
        return {};
    const int h = rowHeight();
    return {-horizontalOffset(), index.row() * h - verticalOffset(), contentWidth(), h};
}

QModelIndex CNewListBox::indexAt(const QPoint& point) const
{
    if (point.y() < 0 || point.x() + horizontalOffset() < 0 || point.x() + horizontalOffset() >= contentWidth())
        return {};
    const int row = (point.y() + verticalOffset()) / rowHeight();
    return row < count() ? model()->index(row, 0, rootIndex()) : QModelIndex();
}

void CNewListBox::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    const QRect rect = visualRect(index);
    if (!rect.isValid())
        return;
    if (hint == EnsureVisible && viewport()->rect().contains(rect)) {
        viewport()->update(rect);
        return;
    }
    // Entries may have come since the ranges were set; the range has to reach this one's row.
    if (rangeRows_ != count())
        updateGeometries();
    const int row = index.row();
    const int page = rowsInView();
    int top = verticalScrollBar()->value();
    switch (hint) {
    case PositionAtTop: top = row; break;
    case PositionAtBottom: top = row - page + 1; break;
    case PositionAtCenter: top = row - page / 2; break;
    case EnsureVisible:
        if (row < top)
            top = row;
        else if (row >= top + page)
            top = row - page + 1;
        break;
    }
    verticalScrollBar()->setValue(top);
}

void CNewListBox::doItemsLayout()
{
    // Past the list view's pass over every entry: the rows need no placing.
    QAbstractItemView::doItemsLayout();
}

void CNewListBox::updateGeometries()
{
    const int rows = count();
    rangeRows_ = rows;
    const int page = rowsInView();
    QScrollBar* v = verticalScrollBar();
    // A list that shows its last row goes on showing it when its view gets shorter: when the
    // horizontal scroll bar comes with a wide line, or the pane is shown again smaller.
    const bool atEnd = v->value() >= v->maximum();
    v->setSingleStep(1);
    v->setPageStep(page);
    v->setRange(0, std::max(0, rows - page));
    if (atEnd)
        v->setValue(v->maximum());
    QScrollBar* h = horizontalScrollBar();
    h->setSingleStep(std::max(1, fontMetrics().averageCharWidth()));
    h->setPageStep(viewport()->width());
    h->setRange(0, std::max(0, horizontalExtent() - viewport()->width()));
    QAbstractItemView::updateGeometries();
}

int CNewListBox::horizontalOffset() const
{
    return horizontalScrollBar()->value();
}

int CNewListBox::verticalOffset() const
{
    return verticalScrollBar()->value() * rowHeight();
}

void CNewListBox::scrollContentsBy(int dx, int dy)
{
    // The vertical scroll bar counts rows.
    QAbstractItemView::scrollContentsBy(dx, dy * rowHeight());
}

QRegion CNewListBox::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    const int h = rowHeight();
    const QRect shown = viewport()->rect();
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid() || range.parent() != rootIndex())
            continue;
        const QRect rows(-horizontalOffset(), range.top() * h - verticalOffset(), contentWidth(),
                         (range.bottom() - range.top() + 1) * h);
        region += rows.intersected(shown);
    }
    return region;
}

void CNewListBox::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command)
{
    const QRect r = rect.normalized();
    const int h = rowHeight();
    const int first = std::max(0, (r.top() + verticalOffset()) / h);
    const int last = std::min(count() - 1, (r.bottom() + verticalOffset()) / h);
    QItemSelection selection;
    if (r.bottom() >= 0 && first <= last)
        selection.select(model()->index(first, 0, rootIndex()), model()->index(last, 0, rootIndex()));
    selectionModel()->select(selection, command);
}

QModelIndex CNewListBox::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const int rows = count();
    if (rows == 0)
        return {};
    const QModelIndex current = currentIndex();
    int row = current.isValid() ? current.row() : -1;
    switch (action) {
    case MoveUp:
    case MovePrevious: row = row < 0 ? rows - 1 : row - 1; break;
    case MoveDown:
    case MoveNext: row += 1; break;
    // A page keeps the line it leaves in view, as the list view does.
    case MovePageUp: row -= std::max(1, rowsInView() - 1); break;
    case MovePageDown: row = std::max(row, 0) + std::max(1, rowsInView() - 1); break;
    case MoveHome: row = 0; break;
    case MoveEnd: row = rows - 1; break;
    case MoveLeft:
    case MoveRight: return current;
    }
    return model()->index(std::clamp(row, 0, rows - 1), 0, rootIndex());
}

void CNewListBox::paintEvent(QPaintEvent* event)
{
    const int rows = count();
    if (rows == 0)
        return;
    QPainter painter(viewport());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QStyle::State state = option.state;
    const QModelIndex current = currentIndex();
    const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
    const QRect area = event->rect();
    const int h = rowHeight();
    const int first = std::max(0, (area.top() + verticalOffset()) / h);
    const int last = std::min(rows - 1, (area.bottom() + verticalOffset()) / h);
    QAbstractItemDelegate* delegate = itemDelegate();
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = model()->index(row, 0, rootIndex());
        option.rect = visualRect(index);
        option.state = state;
        if (selectionModel()->isSelected(index))
            option.state |= QStyle::State_Selected;
        if (focus && index == current)
            option.state |= QStyle::State_HasFocus;
        option.features &= ~QStyleOptionViewItem::Alternate;
        style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &option, &painter, this);
        delegate->paint(&painter, option, index);
    }
}

void CNewListBox::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        rowHeight_ = 0;
        rangeRows_ = -1;
    }
    QListWidget::changeEvent(event);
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
