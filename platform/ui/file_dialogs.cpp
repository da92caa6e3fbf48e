#include "platform/ui/file_dialogs.h"

#include "platform/ui/replaceable.h"

#include <QFileDialog>

namespace valkyn::ui {
namespace {

class QtFileDialogs final : public FileDialogs {
public:
    QString saveFile(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                     bool confirmOverwrite) override
    {
        QFileDialog::Options options;
        if (!confirmOverwrite)
            options |= QFileDialog::DontConfirmOverwrite;
        return QFileDialog::getSaveFileName(parent, caption, startPath, filter, nullptr, options);
    }
    QString openFile(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter) override
    {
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

} // namespace valkyn::ui
