#pragma once
// Runs a modal dialog. By default that is QDialog::exec(); a test installs a runner that works the
// dialog (presses its buttons, reads its texts) and returns its result without a nested loop.
#include <functional>

class QDialog;

namespace valkyn::ui {

using ModalRunner = std::function<int(QDialog&)>;

int runModal(QDialog& dialog);
// An empty runner restores QDialog::exec().
void setModalRunner(ModalRunner runner);

// Installs a runner for its lifetime.
class ScopedModalRunner {
public:
    explicit ScopedModalRunner(ModalRunner runner) { setModalRunner(std::move(runner)); }
    ~ScopedModalRunner() { setModalRunner({}); }
    ScopedModalRunner(const ScopedModalRunner&) = delete;
    ScopedModalRunner& operator=(const ScopedModalRunner&) = delete;
};

} // namespace valkyn::ui
