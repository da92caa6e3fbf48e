/*
 * One hooks record for the process, made on first use.
 */
#include "app/dialog_hooks.h"

namespace valkyn {

DialogHooks& dialogHooks()
{
    static DialogHooks hooks;
    return hooks;
}

} // namespace valkyn
