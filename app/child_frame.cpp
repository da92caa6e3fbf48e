#include "app/child_frame.h"

#include "app/talvix_doc.h"
#include "app/talvix_view.h"

namespace valkyn {

CChildFrame::CChildFrame(QWidget* parent) : QMdiSubWindow(parent), doc_(std::make_unique<CTalvixDoc>())
{
    setAttribute(Qt::WA_DeleteOnClose);
    view_ = new CTalvixView(this);
    setWidget(view_);
    doc_->attach(this, view_);
    setWindowIcon(QIcon(QStringLiteral(":/images/valkyn_32.png")));
}

void CChildFrame::fitToDebugWindow()
{
    const QSize client = view_->rememberedSize();
    if (client.isEmpty())
        return;
    // What the frame adds around its view (title bar and borders), as the frame measures itself.
    const QSize frame = sizeHint() - view_->sizeHint();
    const int edge = 2 * view_->frameWidth();
    resize(client + QSize(edge, edge) + frame.expandedTo(QSize(0, 0)));
}

CChildFrame::~CChildFrame()
{
    // The view (and its debug window, which stops its engines) goes before the document.
    delete view_;
    view_ = nullptr;
}

} // namespace valkyn
