#pragma once
// Starting a further process of a program: always a program path and an argument list, never a
// command line for a shell, so that no argument can change what is run. The window geometry that
// the new process should take travels in the environment variable VALKYN_START_GEOMETRY
// ("x,y,width,height"), which the program reads once at start-up.
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>

namespace valkyn::ui {

inline constexpr char kStartGeometryVariable[] = "VALKYN_START_GEOMETRY";

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Starts the program detached (not waited for, no handles inherited beyond the standard ones).
    // Returns whether the process was created.
    virtual bool startDetached(const QString& program, const QStringList& arguments,
                               const std::optional<QRect>& geometry) = 0;
};

ProcessLauncher& processLauncher();
// nullptr restores the QProcess implementation. The caller keeps ownership.
void setProcessLauncher(ProcessLauncher* launcher);

// "x,y,w,h" -> rectangle; nothing for a missing or malformed text or a non-positive size.
std::optional<QRect> parseStartGeometry(const QString& text);
QString formatStartGeometry(const QRect& rect);
// Reads and removes VALKYN_START_GEOMETRY from this process's environment.
std::optional<QRect> takeStartGeometry();

} // namespace valkyn::ui
