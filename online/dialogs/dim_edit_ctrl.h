#pragma once
// An edit field that paints a dim hint text while it is empty and not being edited. The hint's
// colour is the window colour with an offset per channel, wrapping around in 8 bits, so that it
// stays visible on light and dark backgrounds alike.
//
// The hint is shown after creation, hidden from the moment the field gains the focus, and shown
// again when the field loses the focus while empty or becomes empty through an edit.
#include <QColor>
#include <QPlainTextEdit>
#include <QString>

#include <cstdint>

namespace valkyn {

class CDimEditCtrl : public QPlainTextEdit {
public:
    static constexpr int MaxHintLength = 128;

    explicit CDimEditCtrl(QWidget* parent = nullptr);

    // One visible line that scrolls sideways; Enter makes no new line (the key goes to the
    // dialog) and pasted line breaks are dropped. Off by default: several lines, Enter a new line.
    void setSingleLine(bool on);
    bool isSingleLine() const { return singleLine_; }

    // A null text clears the hint; otherwise the hint is the text's first 128 characters.
    void SetDimText(const QString& text);
    void SetDimColourOffsets(std::int8_t red, std::int8_t green, std::int8_t blue);
    void SetDimShown(bool shown);

    QString dimText() const { return hint_; }
    QColor dimColour() const { return dimColour_; }
    bool dimShown() const { return shown_; }

    // The window colour plus each channel's offset, kept to its low 8 bits.
    static QColor dimColourFor(const QColor& window, std::int8_t red, std::int8_t green, std::int8_t blue);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void PaintDimText();
    void showWhenEmpty();
    int singleLineHeight() const;

    QColor dimColour_;
    QString hint_;
    bool shown_ = true;
    bool offsetsSet_ = false;
    std::int8_t redOffset_ = 0;
    std::int8_t greenOffset_ = 0;
    std::int8_t blueOffset_ = 0;
    bool singleLine_ = false;
};

} // namespace valkyn
