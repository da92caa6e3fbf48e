/*
 * Loads the debug windows' control images from Qt resources, registering those resources once on
 * first use and choosing each task image's file by a clamped size index.
 */
#include "windows/flow/window_images.h"

#include <QString>

#include <algorithm>
#include <array>

// Resources of a static library are registered explicitly, outside any namespace.
static void initWindowResources()
{
    Q_INIT_RESOURCE(windows);
}

namespace valkyn {

QImage windowImage(WindowImage image, int sizeIndex)
{
    // A function-local static runs the registration exactly once, before any lookup.
    static const bool registered = (initWindowResources(), true);
    (void)registered;
    static constexpr std::array<int, 7> kSizes{24, 32, 48, 64, 72, 80, 96};
    // Out-of-range indices are clamped: 9 gives 96 pixels, -1 gives 24.
    const int size = kSizes[static_cast<std::size_t>(std::clamp(sizeIndex, 0, 6))];
    switch (image) {
    case WindowImage::ListArrow: return QImage(QStringLiteral(":/windows/list_arrow.png"));
    case WindowImage::TaskAdd: return QImage(QStringLiteral(":/windows/task_add_%1.png").arg(size));
    case WindowImage::TaskEdit: return QImage(QStringLiteral(":/windows/task_edit_%1.png").arg(size));
    case WindowImage::TaskDelete: return QImage(QStringLiteral(":/windows/task_delete_%1.png").arg(size));
    }
    return {};
}

} // namespace valkyn
