#pragma once
// CECListCtrl: the task list of the flow window. A report list whose cells the control paints
// itself, with a check box in the check column, an arrow in the button column that runs the row's
// task (a click there sends WM_LIST_BUTTON (1, row) to the debug window that holds the list), and
// a header whose first heading ticks or clears every row.
//
// Rows are inserted only at the end through InsertItemEx, so that row i's tick is element i of
// GetCheckStates(); the host clears the ticks itself when it deletes all rows.
//
// The width a column is inserted with is its least width: a column is as wide as its whole heading
// and the widest text of its cells need, whatever the fonts of the system make of them.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QTableWidget>

#include <vector>

namespace valkyn {

class CECListCtrlHeader;

class CECListCtrl : public QTableWidget {
    Q_OBJECT
public:
    // The column whose cells report clicks to the host.
    static constexpr int kReportColumn = 7;

    explicit CECListCtrl(QWidget* parent = nullptr);
    ~CECListCtrl() override;

    // format: 0 left, 1 right, anything else centred.
    void InsertColumnEx(int column, const QString& heading, int format, int width, int sortType, int subItem);
    // Appends a ticked state and inserts the row with the text of its first cell.
    void InsertItemEx(int row, const QString& text);
    void SetItemText(int row, int column, const QString& text);
    QString GetItemText(int row, int column) const;
    void DeleteAllItems();

    void EnableCheckColumn(int column);
    void SetButtonColumn(int column);
    void SetRowHeight(int pixels);
    void SetListFont(int height, const QString& face);
    void SetSelectedTextColor(const QColor& colour);
    void SetHeaderColors(int red, int green, int blue, int step);
    void SetHeaderFontSize(int height, int width);
    void SetHeaderHeightFactor(float factor);
    std::vector<int>& GetCheckStates() { return checkStates_; }

    CECListCtrlHeader* header() const { return header_; }
    const QFont& listFont() const { return font_; }
    int checkColumn() const { return checkColumnEnabled_ ? checkColumn_ : -1; }
    int buttonColumn() const { return buttonColumn_; }
    const QColor& selectedTextColor() const { return selectedText_; }
    const QColor& normalTextColor() const { return normalText_; }
    double dpiFactor() const { return dpi_; }
    const QImage& arrowImage() const { return arrow_; }
    // '0' left, '1' centred, '2' right.
    char columnAlignment(int column) const;

    // The width that `text` needs in a cell of `column`, and the width the column was inserted with.
    int cellTextWidth(int column, const QString& text) const;
    int leastColumnWidth(int column) const;

    // The selected rows in ascending order.
    std::vector<int> selectedRows() const;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void onColumnClick(int column);
    void growColumn(int column, const QString& text);
    void fitColumns();

    CECListCtrlHeader* header_;
    int rowHeight_ = 0;
    QColor normalText_ = Qt::black;
    QColor selectedText_;
    QFont font_;
    int checkColumnEnabled_ = 0;
    int checkColumn_ = 0;
    std::vector<int> checkStates_;
    std::vector<int> leastWidths_;
    int buttonColumn_ = -1;
    double dpi_;
    QImage arrow_;
};

} // namespace valkyn
