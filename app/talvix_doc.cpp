/*
 * Keeps a process-wide list of live documents: each constructor adds itself and each destructor
 * removes itself, so all() lists open documents in creation order.
 */
#include "app/talvix_doc.h"

#include "app/child_frame.h"

#include <algorithm>

namespace valkyn {
namespace {
std::vector<CTalvixDoc*>& documents()
{
    static std::vector<CTalvixDoc*> list;
    return list;
}
} // namespace

CTalvixDoc::CTalvixDoc()
{
    documents().push_back(this);
}

CTalvixDoc::~CTalvixDoc()
{
    auto& list = documents();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void CTalvixDoc::SetTitle(const QString& title)
{
    title_ = title;
    // Before attach the document has no frame, so only the stored title changes.
    if (frame_)
        frame_->setWindowTitle(title);
}

const std::vector<CTalvixDoc*>& CTalvixDoc::all()
{
    return documents();
}

} // namespace valkyn
