/*
 * Implements the flow window's check list on a QTableWidget. A private delegate paints every cell:
 * the selection fill, a vertically centred line of text, the alignment the header stores, the tick
 * from the list's per-row state vector, and the arrow in the button column. The list keeps those
 * tick states, the least width of each column and the font it measures with. Column widths only
 * grow as text is set, and fitColumns recomputes them from scratch whenever the font, the header
 * font or the set of rows changes. A mouse press first reports a report-column click to the
 * enclosing debug window, then flips the tick under the cursor, then lets Qt's own selection
 * handling run.
 */
#include "windows/flow/ec_list_ctrl.h"

#include "engine/message_bus.h"
#include "platform/ui/dpi_scale.h"
#include "windows/debug_window.h"
#include "windows/flow/check_box_painter.h"
#include "windows/flow/ec_list_ctrl_header.h"
#include "windows/flow/window_images.h"

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>

namespace valkyn {

namespace {

// Fill of a selected row; unselected cells take the list's Base palette colour instead.
const QColor kSelectedFill(16, 146, 223);
const QColor kCheckTick(96, 135, 142);

// Paints each cell itself and reads all styling from the list on every paint, so whatever the
// list's setters change shows on the next repaint.
class CheckListDelegate final : public QStyledItemDelegate {
public:
    explicit CheckListDelegate(CECListCtrl* list) : QStyledItemDelegate(list), list_(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QRect cell = option.rect;
        if (!cell.isValid())
            return;
        painter->save();
        const bool selected = option.state & QStyle::State_Selected;
        painter->fillRect(cell, selected ? kSelectedFill : list_->palette().color(QPalette::Base));
        painter->setPen(selected ? list_->selectedTextColor() : list_->normalTextColor());
        painter->setFont(list_->listFont());

        QRect text = cell;
        const int textHeight = painter->fontMetrics().height();
        // The text rectangle's top moves down by half the spare height, and the text is then
        // top-aligned, which centres one line: a 30-pixel cell with a 16-pixel line starts the
        // text 7 pixels down.
        text.setTop(text.top() + (cell.height() - textHeight) / 2);

        const int column = index.column();
        const int row = index.row();
        if (column == list_->checkColumn()) {
            const auto& states = list_->GetCheckStates();
            // A row past the end of the state vector paints unticked rather than indexing out of
            // range.
            const bool ticked = row >= 0 && row < static_cast<int>(states.size()) && states[row] != 0;
            CheckBoxLook look{0, DpiScale, kCheckTick, -1};
            paintCheckBox(*painter, cell, look, list_->palette().color(QPalette::Base), ticked);
            // These 19 DPI-scaled pixels must match what cellTextWidth adds for the check column,
            // or a fitted column would be narrower than what it paints.
            text.setLeft(text.left() + static_cast<int>(19 * list_->dpiFactor()));
        }
        Qt::Alignment align = Qt::AlignHCenter;
        // '0' is left and '2' is right; '1' or any other character stays centred.
        const char a = list_->columnAlignment(column);
        if (a == '0')
            align = Qt::AlignLeft;
        else if (a == '2')
            align = Qt::AlignRight;
        // Cut at 511 characters, the same limit cellTextWidth measures, so fitted widths and
        // painted text agree.
        painter->drawText(text, align | Qt::AlignTop | Qt::TextSingleLine, index.data().toString().left(511));

        if (column == list_->buttonColumn() && !list_->arrowImage().isNull()) {
            // Drawn scaled into an image of the cell's size, so the cell's background stays.
            QImage layer(cell.size(), QImage::Format_ARGB32_Premultiplied);
            layer.fill(Qt::transparent);
            {
                QPainter p(&layer);
                p.setRenderHint(QPainter::Antialiasing);
                p.setRenderHint(QPainter::SmoothPixmapTransform, false);
                // The arrow is a square one pixel inside the cell's height, centred horizontally;
                // a cell 2 pixels high or less gets no arrow.
                const int side = cell.height() - 2;
                if (side > 0)
                    p.drawImage(QRect((cell.width() - side) / 2, 1, side, side), list_->arrowImage());
            }
            painter->drawImage(cell.topLeft(), layer);
        }
        painter->restore();
    }

private:
    CECListCtrl* list_;
};

} // namespace

// The DPI factor and the arrow image are taken once here, so a later change to DpiScale does not
// reach an existing list.
CECListCtrl::CECListCtrl(QWidget* parent)
    : QTableWidget(parent),
      header_(new CECListCtrlHeader(this)),
      selectedText_(QApplication::palette().color(QPalette::HighlightedText)),
      dpi_(DpiScale),
      arrow_(windowImage(WindowImage::ListArrow))
{
    setHorizontalHeader(header_);
    verticalHeader()->hide();
    setItemDelegate(new CheckListDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setAcceptDrops(false); // the list takes no dropped files
    // Widths are set explicitly from least width, heading and widest text, so a stretching last
    // section would override them.
    header_->setStretchLastSection(false);
    connect(header_, &QHeaderView::sectionClicked, this, &CECListCtrl::onColumnClick);
    SetListFont(14, QStringLiteral("黑体"));
}

CECListCtrl::~CECListCtrl() = default;

void CECListCtrl::InsertColumnEx(int column, const QString& heading, int format, int width, int sortType, int)
{
    // Format 0 stores '0' (left), 1 stores '2' (right), and any other value stores '1' (centred);
    // the header keeps this character and the delegate reads it back through columnAlignment.
    const char alignment = format == 0 ? '0' : format == 1 ? '2' : '1';
    header_->addColumn(heading, alignment, sortType);
    insertColumn(column);
    setHorizontalHeaderItem(column, new QTableWidgetItem(heading));
    // The least widths stay parallel to the columns; the clamp inserts an out-of-range column's
    // width at the nearer end of the vector instead of past it.
    const int at = std::clamp(column, 0, static_cast<int>(leastWidths_.size()));
    leastWidths_.insert(leastWidths_.begin() + at, width);
    // The column starts no narrower than its whole heading: a least width of 60 under a heading
    // measuring 85 gives 85.
    setColumnWidth(column, std::max(width, header_->titleWidth(column)));
}

void CECListCtrl::InsertItemEx(int row, const QString& text)
{
    // The state is appended whatever row is given, which is why rows must be appended for row i to
    // match state i; every new row starts ticked.
    checkStates_.push_back(1);
    insertRow(row);
    setItem(row, 0, new QTableWidgetItem(text));
    // A row height of 0 (never set) leaves Qt's default height.
    if (rowHeight_ > 0)
        setRowHeight(row, rowHeight_);
    growColumn(0, text);
}

void CECListCtrl::SetItemText(int row, int column, const QString& text)
{
    if (QTableWidgetItem* it = item(row, column))
        it->setText(text);
    else
        setItem(row, column, new QTableWidgetItem(text));
    growColumn(column, text);
}

QString CECListCtrl::GetItemText(int row, int column) const
{
    const QTableWidgetItem* it = item(row, column);
    return it ? it->text() : QString();
}

void CECListCtrl::DeleteAllItems()
{
    // Only the rows go; checkStates_ is left as it is. Columns fall back to their heading and
    // least widths because no items remain.
    setRowCount(0);
    fitColumns();
}

int CECListCtrl::cellTextWidth(int column, const QString& text) const
{
    // As the cells are painted: at most 511 characters, after the check box in the check column,
    // with 3 pixels to spare on each side and a pixel for the grid.
    int taken = 1 + 2 * 3;
    if (column == checkColumn())
        taken += static_cast<int>(19 * dpi_);
    return QFontMetrics(font_).horizontalAdvance(text.left(511)) + taken;
}

int CECListCtrl::leastColumnWidth(int column) const
{
    // Unknown columns have no least width.
    return column >= 0 && column < static_cast<int>(leastWidths_.size()) ? leastWidths_[column] : 0;
}

void CECListCtrl::growColumn(int column, const QString& text)
{
    if (column < 0 || column >= columnCount())
        return;
    const int needed = cellTextWidth(column, text);
    // Widths only grow here: shortening or removing text never narrows a column, which takes
    // fitColumns.
    if (needed > columnWidth(column))
        setColumnWidth(column, needed);
}

void CECListCtrl::fitColumns()
{
    for (int c = 0; c < columnCount(); ++c) {
        // Each column becomes the largest of its least width, its heading's width and the width of
        // every cell's text.
        int width = std::max(leastColumnWidth(c), header_->titleWidth(c));
        for (int r = 0; r < rowCount(); ++r)
            if (const QTableWidgetItem* it = item(r, c))
                width = std::max(width, cellTextWidth(c, it->text()));
        setColumnWidth(c, width);
    }
}

void CECListCtrl::EnableCheckColumn(int column)
{
    // Enabling the check column changes what cellTextWidth adds for that column, hence the refit.
    checkColumnEnabled_ = 1;
    checkColumn_ = column;
    fitColumns();
}

void CECListCtrl::SetButtonColumn(int column)
{
    buttonColumn_ = column;
}

void CECListCtrl::SetRowHeight(int pixels)
{
    rowHeight_ = pixels;
    // A non-positive height is still stored, so InsertItemEx also stops setting heights, but
    // existing rows keep theirs.
    if (pixels <= 0)
        return;
    // Lowering the minimum section size lets heights below Qt's default minimum take effect.
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(pixels);
    for (int r = 0; r < rowCount(); ++r)
        setRowHeight(r, pixels);
}

void CECListCtrl::SetListFont(int height, const QString& face)
{
    font_ = QFont(face);
    font_.setPixelSize(std::max(1, height));
    font_.setWeight(QFont::Normal);
    setFont(font_);
    // Every width depends on font_, so they are refitted for the new font.
    fitColumns();
    viewport()->update();
}

void CECListCtrl::SetSelectedTextColor(const QColor& colour)
{
    selectedText_ = colour;
}

void CECListCtrl::SetHeaderColors(int red, int green, int blue, int step)
{
    header_->SetColors(red, green, blue, step);
}

void CECListCtrl::SetHeaderFontSize(int height, int width)
{
    header_->SetFontSize(height, width);
    fitColumns();
}

void CECListCtrl::SetHeaderHeightFactor(float factor)
{
    header_->SetHeightFactor(factor);
}

char CECListCtrl::columnAlignment(int column) const
{
    const std::string& a = header_->alignments();
    // Columns beyond the recorded alignments read as centred.
    return column >= 0 && column < static_cast<int>(a.size()) ? a[column] : '1';
}

std::vector<int> CECListCtrl::selectedRows() const
{
    std::vector<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows.push_back(index.row());
    // Sorted here, so callers get ascending rows whatever order the selection model reports.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CECListCtrl::onColumnClick(int column)
{
    // Only the first heading toggles. If the header shows unticked, every row is ticked; otherwise
    // every row is cleared.
    if (column != 0)
        return;
    const int state = header_->checkAll() == 0 ? 1 : 0;
    header_->SetCheckAll(state);
    for (int& s : checkStates_)
        s = state;
    viewport()->update();
}

void CECListCtrl::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton) {
        const QModelIndex hit = indexAt(e->position().toPoint());
        // The report column is the fixed column 7, independent of the button column set through
        // SetButtonColumn.
        if (hit.isValid() && hit.column() == kReportColumn) {
            // The debug window that holds the list hears of the click at once.
            for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
                if (auto* window = qobject_cast<DebugWindow*>(w)) {
                    if (auto* receiver = dynamic_cast<MessageReceiver*>(window))
                        receiver->handleMessage(WM_LIST_BUTTON, 1, hit.row());
                    break;
                }
            }
        }
        // The tick flips on the press itself, before the base class changes the selection; rows
        // without a state are ignored.
        if (hit.isValid() && checkColumnEnabled_ && hit.column() == checkColumn_ &&
            hit.row() < static_cast<int>(checkStates_.size())) {
            int& s = checkStates_[hit.row()];
            s = s == 0 ? 1 : 0;
            // Only the clicked cell is repainted.
            viewport()->update(visualRect(hit));
        }
    }
    QTableWidget::mousePressEvent(e);
}

void CECListCtrl::keyPressEvent(QKeyEvent* e)
{
    // A typed character reaches the list only while a row is selected.
    const QString text = e->text();
    // A printable character while nothing is selected is swallowed, so the table's keyboard search
    // cannot pick a row. Navigation keys, whose text is empty or not printable, still pass.
    if (!text.isEmpty() && text.at(0).isPrint() && !selectionModel()->hasSelection()) {
        e->accept();
        return;
    }
    QTableWidget::keyPressEvent(e);
}

} // namespace valkyn
