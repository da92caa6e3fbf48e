#pragma once
// A point between two steps of an operation where a test acts as another program or thread may at
// that moment (renames a file there, opens the same file): a race made to happen every time. Empty
// unless a test set it; set it only while the operation does not run. Reached from any thread.
#include <functional>
#include <utility>

namespace valkyn {

template <class... Args>
class Seam {
public:
    using Hook = std::function<void(Args...)>;

    void reach(Args... args) const
    {
        if (hook_)
            hook_(args...);
    }

    // Sets the hook for the length of a scope.
    class Scoped {
    public:
        Scoped(Seam& seam, Hook hook) : seam_(seam) { seam_.hook_ = std::move(hook); }
        ~Scoped() { seam_.hook_ = {}; }
        Scoped(const Scoped&) = delete;
        Scoped& operator=(const Scoped&) = delete;

    private:
        Seam& seam_;
    };

private:
    Hook hook_;
};

} // namespace valkyn
