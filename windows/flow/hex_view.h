#pragma once
// HexView: the byte editor of the task editor. Rows of 16 bytes with their offset, the bytes as
// hexadecimal pairs and as text, pages of a set size marked by a line, and templates (JSON files
// that name fields of given sizes) that can be laid over the bytes from the caret on.
//
// The view works on the caller's bytes: SetData hands it a span, which it edits in place when the
// data are mutable (typing overwrites nibbles or characters; the length never changes). The caller
// keeps the bytes alive and hands them again after resizing them. Caret, nibbles and typing follow
// the rules of the byte editor's core, held at a fixed length.
#include "display/widgets/hex_edit_core.h"

#include <QAbstractScrollArea>
#include <QFont>
#include <QString>

#include <cstdint>
#include <span>
#include <vector>

namespace valkyn {

struct HexViewData {
    std::span<std::uint8_t> bytes;
    bool mutableData = false;
};

struct HexTemplate {
    struct Field {
        QString name;
        int size = 1;
    };
    QString name;
    std::vector<Field> fields;
};

class HexView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kBytesPerRow = HexEditCore::kBytesPerRow;
    // Limits of a template file, which comes from outside the program.
    static constexpr qint64 kMaxTemplateFileBytes = 1 << 20;
    static constexpr int kMaxTemplateFields = 4096;
    static constexpr int kMaxTemplateFieldSize = 1 << 20;

    explicit HexView(QWidget* parent = nullptr);

    // Lines that one step of the mouse wheel scrolls.
    void SetScrollRatio(double lines);
    double scrollRatio() const { return scrollRatio_; }
    // Pages of `bytes` bytes (0: none), each named by `name` and its number.
    void SetPageSize(int bytes, const QString& name);
    int pageSize() const { return pageSize_; }
    // Reads one template file; false with `error` set when it cannot be read or is not a template.
    bool LoadTemplate(const QString& path, QString* error = nullptr);
    const std::vector<HexTemplate>& templates() const { return templates_; }
    // Lays a loaded template over the bytes from `offset`; -1 removes it.
    void ApplyTemplate(int index, std::size_t offset);
    int appliedTemplate() const { return applied_; }
    // The name of the template field at a byte, empty outside it.
    QString fieldAt(std::size_t offset) const;

    void SetData(const HexViewData& data);
    const HexViewData& data() const { return data_; }
    // Up to `count` bytes from `offset` of the shown data.
    std::vector<std::uint8_t> GetData(std::size_t offset, std::size_t count) const;

    std::size_t caret() const { return core_.caret(); }
    bool caretInText() const { return core_.area() == HexArea::Text; }
    // Puts the caret on a byte (on the last one when beyond) and scrolls it into view.
    void setCaret(std::size_t byte, bool inText = false);
    bool editable() const { return data_.mutableData && isEnabled(); }

    // Placement, for painting and for tests: the rectangle of a byte's hexadecimal pair or character.
    QRect hexCellRect(std::size_t byte) const;
    QRect textCellRect(std::size_t byte) const;

signals:
    void edited();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    bool viewportEvent(QEvent* e) override;

private:
    int firstRow() const;
    int visibleRows() const;
    int hexLeft() const;
    int textLeft() const;
    void updateScrollBars();
    bool byteAt(const QPoint& p, std::size_t& byte, bool& inText, bool& lowNibble) const;
    bool typeCharacter(char16_t c);

    QFont font_;
    int charWidth_ = 8;
    int lineHeight_ = 16;
    double scrollRatio_ = 3.0;
    double wheelRest_ = 0.0;
    int pageSize_ = 0;
    QString pageName_;
    std::vector<HexTemplate> templates_;
    int applied_ = -1;
    std::size_t appliedAt_ = 0;
    // The caller's bytes, and the core's copy of them that typing edits first.
    HexViewData data_;
    HexEditCore core_;
    bool syncing_ = false;
};

} // namespace valkyn
