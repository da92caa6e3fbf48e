#pragma once
// File dialogs behind a small interface, so that tests answer them instead of a user.
// Filters use Qt's form ("Log files (*.log)"); an empty result means the user cancelled.
#include <QString>
#include <QStringList>

class QWidget;

namespace valkyn::ui {

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // confirmOverwrite: ask before replacing an existing file.
    virtual QString saveFile(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                             bool confirmOverwrite) = 0;
    virtual QString openFile(QWidget* parent, const QString& caption, const QString& startPath,
                             const QString& filter) = 0;
    virtual QStringList openFiles(QWidget* parent, const QString& caption, const QString& startPath,
                                  const QString& filter) = 0;
    virtual QString directory(QWidget* parent, const QString& caption, const QString& startPath) = 0;
};

FileDialogs& fileDialogs();
// nullptr restores the QFileDialog implementation. The caller keeps ownership.
void setFileDialogs(FileDialogs* dialogs);

} // namespace valkyn::ui
