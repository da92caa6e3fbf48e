#pragma once
// The images of the debug windows' own controls, drawn for this program (res/windows.qrc).
#include <QImage>

namespace valkyn {

enum class WindowImage { ListArrow, TaskAdd, TaskEdit, TaskDelete };

// The task images exist in seven sizes, 24, 32, 48, 64, 72, 80 and 96 pixels square: sizeIndex 0
// to 6. A null image when the resource is missing.
QImage windowImage(WindowImage image, int sizeIndex = 0);

} // namespace valkyn
