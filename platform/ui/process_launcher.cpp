/*
 * Starts detached processes through whichever ProcessLauncher is installed. The start geometry
 * goes into the child's environment as "x,y,w,h" text, and the child reads it back once with
 * takeStartGeometry. Format and parse are inverse, so the child gets the rectangle it was given.
 */
#include "platform/ui/process_launcher.h"

#include "platform/ui/replaceable.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace valkyn::ui {
namespace {

class QtProcessLauncher final : public ProcessLauncher {
public:
    bool startDetached(const QString& program, const QStringList& arguments,
                       const std::optional<QRect>& geometry) override
    {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With no geometry the variable is removed, so a value still in this process's environment
        // does not pass to the child.
        if (geometry)
            env.insert(QString::fromLatin1(kStartGeometryVariable), formatStartGeometry(*geometry));
        else
            env.remove(QString::fromLatin1(kStartGeometryVariable));
        process.setProcessEnvironment(env);
        // The child reads nothing from this process's standard input.
        process.setStandardInputFile(QProcess::nullDevice());
        return process.startDetached();
    }
};

using Current = Replaceable<ProcessLauncher, QtProcessLauncher>;

} // namespace

ProcessLauncher& processLauncher()
{
    return Current::get();
}
void setProcessLauncher(ProcessLauncher* launcher)
{
    Current::replace(launcher);
}

std::optional<QRect> parseStartGeometry(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        // Spaces around each number are allowed: " 10, 20 ,640,480" parses to (10,20) with size
        // 640x480.
        v[i] = parts[i].trimmed().toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    // A zero or negative width or height is refused; a negative position is allowed.
    if (v[2] <= 0 || v[3] <= 0)
        return std::nullopt;
    return QRect(v[0], v[1], v[2], v[3]);
}

QString formatStartGeometry(const QRect& rect)
{
    return QStringLiteral("%1,%2,%3,%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

std::optional<QRect> takeStartGeometry()
{
    if (!qEnvironmentVariableIsSet(kStartGeometryVariable))
        return std::nullopt;
    const QString text = qEnvironmentVariable(kStartGeometryVariable);
    // Removed before parsing, so malformed text is dropped too and no process started later
    // inherits it.
    qunsetenv(kStartGeometryVariable);
    return parseStartGeometry(text);
}

} // namespace valkyn::ui
