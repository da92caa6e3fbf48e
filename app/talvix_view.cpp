#include "app/talvix_view.h"

#include "app/app_state.h"
#include "app/talvix_doc.h"
#include "engine/dev_info_model.h"
#include "engine/endpoint_registry.h"
#include "settings/setting_info.h"
#include "windows/capture_folder_name.h"
#include "windows/debug_window.h"

#include <QFrame>

namespace valkyn {

CTalvixView::CTalvixView(QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Plain);
    // The window is stretched to the view but keeps its initial size as its minimum, so the
    // scroll bars appear only when the view is smaller than that.
    setWidgetResizable(true);
}

CTalvixView::~CTalvixView()
{
    // The debug window stops and joins its engines in its own destructor.
    delete takeWidget();
    window_ = nullptr;
}

void CTalvixView::OnInitialUpdate(CTalvixDoc& doc)
{
    const QString title = QString::fromStdU16String(EndpointRegistry::selectionTitle(SelectedEndpoints));
    doc.SetTitle(title);
    PersonalSettingChanged = true;
    BaseSettingChanged = true;
    if (window_)
        return;

    DebugWindowArgs args;
    args.title = title;
    args.bufferDirectory = QString::fromStdU16String(AppSettings.MemorySetting.BufferDirectory);
    switch (DebugWindowKind) {
    case kDebugWindowControl:
    case kDebugWindowOut: args.captureFolderName = CaptureFolderName(title); break;
    case kDebugWindowFlow:
        doc.SetTitle(QStringLiteral("批量收发"));
        args.title = doc.GetTitle();
        break;
    default: break;
    }
    window_ = MakeDebugWindow(DebugWindowKind, this, args);
    if (!window_)
        return;
    size_ = window_->initialClientSize();
    window_->setMinimumSize(size_);
    setWidget(window_);
    window_->show();
}

} // namespace valkyn
