/*
 * Keeps one runner in a function-local static; runModal calls it when it is set and otherwise
 * calls QDialog::exec().
 */
#include "platform/ui/modal_runner.h"

#include <QDialog>

namespace valkyn::ui {
namespace {
ModalRunner& installed()
{
    static ModalRunner runner;
    return runner;
}
} // namespace

int runModal(QDialog& dialog)
{
    if (installed())
        return installed()(dialog);
    return dialog.exec();
}

void setModalRunner(ModalRunner runner)
{
    installed() = std::move(runner);
}

} // namespace valkyn::ui
