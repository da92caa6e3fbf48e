#include "platform/ui/dpi_scale.h"

namespace valkyn {

double DpiScale = 1.0;

} // namespace valkyn
