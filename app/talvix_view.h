#pragma once
// The view of a document: it makes exactly one debug window of the kind DebugWindowKind names and
// keeps it filling the view, never smaller than the window's initial size; when the view is smaller
// its scroll bars reach the rest.
#include <QScrollArea>
#include <QSize>

namespace valkyn {

class CTalvixDoc;
class DebugWindow;

class CTalvixView : public QScrollArea {
    Q_OBJECT
public:
    explicit CTalvixView(QWidget* parent = nullptr);
    ~CTalvixView() override;

    // Called once when the document's frame and view exist: titles the document, makes the
    // debug window of DebugWindowKind.
    void OnInitialUpdate(CTalvixDoc& doc);

    DebugWindow* debugWindow() const { return window_; }
    // The debug window's initial client size: the view's scroll size and the window's minimum.
    QSize rememberedSize() const { return size_; }

private:
    DebugWindow* window_ = nullptr;
    QSize size_;
};

} // namespace valkyn
