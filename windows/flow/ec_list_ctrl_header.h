#pragma once
// CECListCtrlHeader: the painted header of the check list. Each heading is filled with a vertical
// gradient, carries its title in the column's alignment, and the first one a check box that shows
// the list's check-all state. Its height is the default height times a factor, at least the line of
// its title font.
#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QStringList>

#include <string>

namespace valkyn {

class CECListCtrlHeader : public QHeaderView {
    Q_OBJECT
public:
    explicit CECListCtrlHeader(QWidget* parent = nullptr);

    void SetCheckAll(int state);
    int checkAll() const { return checkAll_; }
    void SetHeightFactor(float factor);
    float heightFactor() const { return heightFactor_; }
    void SetColors(int red, int green, int blue, int step);
    void SetFontSize(int height, int width);

    // What InsertColumnEx hands over: the title, '0' left / '1' centred / '2' right, the sort digit.
    void addColumn(const QString& title, char alignment, int sortType);
    const QStringList& titles() const { return titles_; }
    const std::string& alignments() const { return alignments_; }

    // The font the titles are painted in.
    QFont titleFont() const;
    // The least width of a heading that shows its whole title (and the check box of the first).
    int titleWidth(int logicalIndex) const;

    // The height that Qt's own layout gives, before the factor.
    int defaultHeight() const;
    QSize sizeHint() const override;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    void paintEvent(QPaintEvent* e) override;

private:
    void paintGradient(QPainter& painter, const QRect& rect) const;

    float heightFactor_ = 1.5f;
    int red_ = 240, green_ = 240, blue_ = 240;
    int step_ = 0;
    int fontHeight_ = 20, fontWidth_ = 0;
    QColor textColor_ = Qt::black;
    QStringList titles_;
    std::string alignments_;
    std::string sortTypes_; // kept as the host passes it; the header makes no use of it
    int checkAll_ = 0;
    int headerCheck_ = 1; // the first heading always carries the check box
    double dpi_;
};

} // namespace valkyn
