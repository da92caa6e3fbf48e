#pragma once
// A document: one per debug window. It has no data of its own but its title (the endpoint
// selection's title, which the duplicate-window rule compares) and the endpoint indices the
// window was opened on. Every document is listed in the document list while it exists.
#include <QString>

#include <set>
#include <vector>

namespace valkyn {

class CChildFrame;
class CTalvixView;

class CTalvixDoc {
public:
    CTalvixDoc();
    ~CTalvixDoc();
    CTalvixDoc(const CTalvixDoc&) = delete;
    CTalvixDoc& operator=(const CTalvixDoc&) = delete;

    const QString& GetTitle() const { return title_; }
    void SetTitle(const QString& title);
    const std::set<int>& endpoints() const { return endpoints_; }
    void setEndpoints(const std::set<int>& endpoints) { endpoints_ = endpoints; }

    CChildFrame* frame() const { return frame_; }
    CTalvixView* view() const { return view_; }
    void attach(CChildFrame* frame, CTalvixView* view)
    {
        frame_ = frame;
        view_ = view;
    }

    // The open documents, in the order they were made.
    static const std::vector<CTalvixDoc*>& all();

private:
    QString title_;
    std::set<int> endpoints_;
    CChildFrame* frame_ = nullptr;
    CTalvixView* view_ = nullptr;
};

} // namespace valkyn
