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
    // confirmOverwrite: ask before replacing an existing file. defaultSuffix (without its dot) is
    // added to a chosen file name that has no dot (saveFileName), before the question is asked, so
    // that the question and the result name the same file.
    virtual QString saveFile(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                             bool confirmOverwrite, const QString& defaultSuffix = QString()) = 0;
    virtual QString openFile(QWidget* parent, const QString& caption, const QString& startPath,
                             const QString& filter) = 0;
    virtual QStringList openFiles(QWidget* parent, const QString& caption, const QString& startPath,
                                  const QString& filter) = 0;
    virtual QString directory(QWidget* parent, const QString& caption, const QString& startPath) = 0;
};

FileDialogs& fileDialogs();

// nullptr restores the QFileDialog implementation. The caller keeps ownership.
void setFileDialogs(FileDialogs* dialogs);

// The name a save dialog with this default suffix gives for a chosen name: the name, with
// ".<suffix>" added when its file name has no dot (an empty suffix adds nothing, and an empty name,
// a cancel, stays empty).
QString saveFileName(const QString& chosen, const QString& defaultSuffix);

} // namespace valkyn::ui
