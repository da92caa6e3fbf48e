#pragma once
// CHexEdit: the byte editor of the send panels and of the control transfer's data phase. Rows of
// 16 bytes with their offset, the bytes as hexadecimal pairs and as text; nibbles are edited in the
// hexadecimal column, characters in the text column. The rules live in HexEditCore; this widget
// paints, maps input to the core and talks to the clipboard.
#include "display/widgets/hex_edit_core.h"
#include "display/widgets/takes_tab_keys.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QString>

#include <cstdint>
#include <optional>

namespace valkyn {

// The clipboard format of raw bytes: registered under the name "BinaryData".
extern const char* const kBinaryDataMime;

// The editing key a Qt key is to the byte editors; nothing for any other key.
std::optional<HexKey> hexKeyFor(int qtKey);

// The control wants every key, Tab included: focus moves only when the core says so.
class CHexEdit : public TakesTabKeys<QAbstractScrollArea> {
    Q_OBJECT
public:
    // The font is "宋体" of 14 pixels times the process's DPI factor.
    explicit CHexEdit(QWidget* parent = nullptr);
    ~CHexEdit() override;

    // limit < 0: no limit; otherwise the limit is max(length, limit). The view starts at the first
    // row and, while the editor follows the end, goes to the last rows once the event loop runs.
    void SetData(const std::uint8_t* bytes, int length, int limit);
    // Whether SetData brings the end of the data into view (on at first).
    void SetFollowEnd(bool follow) { followEnd_ = follow; }
    bool followsEnd() const { return followEnd_; }
    // The widget width that shows every column of a row without scrolling sideways: the frame,
    // all character cells and the vertical scroll bar.
    int widthForAllColumns() const;
    // Copies min(max, length) bytes; returns the full length (max 0 only tells the length).
    int GetData(std::uint8_t* destination, int max) const;
    void SetBkColor(const QColor& colour);
    void SetTextColor(const QColor& colour);
    QColor BkColor() const { return background_; }
    QColor TextColor() const { return text_; }
    void SetReadOnly(bool readOnly);
    bool IsReadOnly() const { return readOnly_; }

    const HexEditCore& core() const { return core_; }
    int charWidth() const { return charWidth_; }
    int lineHeight() const { return lineHeight_; }

public slots:
    void Copy();
    void Cut();
    void Paste();
    void Clear(); // removes the selection
    void SelectAll();
    void Undo() {}

signals:
    // The bytes changed by typing, Backspace, Delete, Insert, removing a selection or pasting.
    void changed();

protected:
    virtual void NotifyChange();

    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent*) override {}
    void contextMenuEvent(QContextMenuEvent*) override {}
    void wheelEvent(QWheelEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void measure();
    void updateScrollBars();
    void apply(unsigned effects);
    bool readOnlyNow() const { return readOnly_ || !isEnabled(); }
    void cellAt(const QPoint& p, int& cell, int& row) const;

    HexEditCore core_;
    QFont font_;
    QColor background_;
    QColor text_;
    int charWidth_ = 8;
    int lineHeight_ = 16;
    int hpos_ = 0;
    bool layoutDirty_ = true;
    bool followEnd_ = true;
    bool readOnly_ = false;
    bool syncing_ = false;
    bool pressed_ = false;
    bool dragging_ = false;
    QPoint pressPos_;
};

} // namespace valkyn
