#pragma once
// The child frame of a debug window: a tab of the main frame's document area that owns the
// document and its view. Closing it closes the document, the view and the debug window together;
// it asks nothing (a document is never changed).
#include <QMdiSubWindow>

#include <memory>

namespace valkyn {

class CTalvixDoc;
class CTalvixView;

class CChildFrame : public QMdiSubWindow {
    Q_OBJECT
public:
    explicit CChildFrame(QWidget* parent = nullptr);
    ~CChildFrame() override;

    CTalvixDoc* document() const { return doc_.get(); }
    // Sizes the frame, in its restored state, so that its view shows the debug window's initial
    // size whole, without scroll bars. Called before the frame is first maximised, so that it is
    // the size the frame comes back to when it is restored or tiled.
    void fitToDebugWindow();
    CTalvixView* view() const { return view_; }

private:
    std::unique_ptr<CTalvixDoc> doc_;
    CTalvixView* view_;
};

} // namespace valkyn
