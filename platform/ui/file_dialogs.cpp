/*
 * Shows file dialogs through whichever FileDialogs is installed: QtFileDialogs, built on
 * QFileDialog, unless setFileDialogs put a replacement in its place. saveFileName applies the
 * default-suffix rule to any implementation's result.
 */
#include "platform/ui/file_dialogs.h"

#include "platform/ui/replaceable.h"

#include <QFileDialog>
#include <QFileInfo>

namespace valkyn::ui {
namespace {

class QtFileDialogs final : public FileDialogs {
public:
    QString saveFile(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                     bool confirmOverwrite, const QString& defaultSuffix) override
    {
        QFileDialog dialog(parent, caption, startPath, filter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // Qt's option works the other way round: setting it turns the overwrite question off.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, !confirmOverwrite);
        dialog.setDefaultSuffix(defaultSuffix);
        if (dialog.exec() != QDialog::Accepted)
            return {};
        const QStringList chosen = dialog.selectedFiles();
        // The dialog adds the suffix itself; a platform's own dialog may not, and the rule is the same.
        return chosen.isEmpty() ? QString() : saveFileName(chosen.first(), defaultSuffix);
    }
    QString openFile(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter) override
    {
        // Qt's static helpers return an empty string or list on cancel, which matches the
        // interface's rule.
        return QFileDialog::getOpenFileName(parent, caption, startPath, filter);
    }
    QStringList openFiles(QWidget* parent, const QString& caption, const QString& startPath,
                          const QString& filter) override
    {
        return QFileDialog::getOpenFileNames(parent, caption, startPath, filter);
    }
    QString directory(QWidget* parent, const QString& caption, const QString& startPath) override
    {
        return QFileDialog::getExistingDirectory(parent, caption, startPath);
    }
};

using Current = Replaceable<FileDialogs, QtFileDialogs>;

} // namespace

FileDialogs& fileDialogs()
{
    return Current::get();
}
void setFileDialogs(FileDialogs* dialogs)
{
    Current::replace(dialogs);
}

QString saveFileName(const QString& chosen, const QString& defaultSuffix)
{
    // Only the last path component is checked for a dot. "/tmp/a.b/log" with suffix "txt" becomes
    // "/tmp/a.b/log.txt", while "notes.old" is kept as it is.
    if (chosen.isEmpty() || defaultSuffix.isEmpty() || QFileInfo(chosen).fileName().contains(QLatin1Char('.')))
        return chosen;
    return chosen + QLatin1Char('.') + defaultSuffix;
}

} // namespace valkyn::ui
