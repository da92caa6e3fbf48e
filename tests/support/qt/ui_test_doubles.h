#pragma once
// Test doubles for the dialogs and the launcher of platform/ui: they record what would have been
// shown or started and answer from a script. Install them with ScopedUiDoubles for the length of a
// test.
#include "platform/ui/file_dialogs.h"
#include "platform/ui/message_boxes.h"
#include "platform/ui/process_launcher.h"

#include <QFileInfo>

#include <deque>
#include <vector>

namespace valkyn::ui {

struct RecordedMessage {
    QString text;
    QString caption;
    MsgIcon icon;
    MsgButtons buttons;
};

class RecordingMessageBoxes final : public MessageBoxes {
public:
    MsgResult show(QWidget*, const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons) override
    {
        messages.push_back({text, caption, icon, buttons});
        if (answers.empty())
            return buttons == MsgButtons::YesNo || buttons == MsgButtons::YesNoCancel ? MsgResult::Yes : MsgResult::Ok;
        const MsgResult r = answers.front();
        answers.pop_front();
        return r;
    }
    QStringList texts() const
    {
        QStringList out;
        for (const auto& m : messages)
            out << m.text;
        return out;
    }
    std::vector<RecordedMessage> messages;
    std::deque<MsgResult> answers;
};

struct RecordedFileDialog {
    QString kind; // "save", "open", "openMany", "directory"
    QString caption;
    QString startPath;
    QString filter;
    bool confirmOverwrite = false;
    QString defaultSuffix;
};

class ScriptedFileDialogs final : public FileDialogs {
public:
    // Answers as the dialog does: a file name without a dot gets the default suffix, and when
    // confirmOverwrite is set an existing file of the resulting name is asked about (recorded in
    // replaceQuestions, answered yes).
    QString saveFile(QWidget*, const QString& caption, const QString& startPath, const QString& filter,
                     bool confirmOverwrite, const QString& defaultSuffix) override
    {
        calls.push_back({QStringLiteral("save"), caption, startPath, filter, confirmOverwrite, defaultSuffix});
        QString chosen = next();
        if (chosen.isEmpty())
            return chosen;
        if (!defaultSuffix.isEmpty() && !QFileInfo(chosen).fileName().contains(QLatin1Char('.')))
            chosen += QLatin1Char('.') + defaultSuffix;
        if (confirmOverwrite && (QFileInfo::exists(chosen) || QFileInfo(chosen).isSymLink()))
            replaceQuestions.push_back(chosen);
        return chosen;
    }
    QString openFile(QWidget*, const QString& caption, const QString& startPath, const QString& filter) override
    {
        calls.push_back({QStringLiteral("open"), caption, startPath, filter, false, QString()});
        return next();
    }
    QStringList openFiles(QWidget*, const QString& caption, const QString& startPath, const QString& filter) override
    {
        calls.push_back({QStringLiteral("openMany"), caption, startPath, filter, false, QString()});
        const QString s = next();
        return s.isEmpty() ? QStringList{} : s.split(QLatin1Char('\n'));
    }
    QString directory(QWidget*, const QString& caption, const QString& startPath) override
    {
        calls.push_back({QStringLiteral("directory"), caption, startPath, QString(), false, QString()});
        return next();
    }
    std::vector<RecordedFileDialog> calls;
    std::deque<QString> answers; // an empty answer (or none left) is a cancel
    QStringList replaceQuestions; // the files a save dialog asked about before replacing them
private:
    QString next()
    {
        if (answers.empty())
            return {};
        QString s = answers.front();
        answers.pop_front();
        return s;
    }
};

struct RecordedLaunch {
    QString program;
    QStringList arguments;
    std::optional<QRect> geometry;
};

class RecordingLauncher final : public ProcessLauncher {
public:
    bool startDetached(const QString& program, const QStringList& arguments,
                       const std::optional<QRect>& geometry) override
    {
        launches.push_back({program, arguments, geometry});
        return result;
    }
    std::vector<RecordedLaunch> launches;
    bool result = true;
};

// Installs the three doubles for its lifetime and restores the real implementations afterwards.
class ScopedUiDoubles {
public:
    ScopedUiDoubles()
    {
        setMessageBoxes(&boxes);
        setFileDialogs(&files);
        setProcessLauncher(&launcher);
    }
    ~ScopedUiDoubles()
    {
        setMessageBoxes(nullptr);
        setFileDialogs(nullptr);
        setProcessLauncher(nullptr);
    }
    ScopedUiDoubles(const ScopedUiDoubles&) = delete;
    ScopedUiDoubles& operator=(const ScopedUiDoubles&) = delete;

    RecordingMessageBoxes boxes;
    ScriptedFileDialogs files;
    RecordingLauncher launcher;
};

} // namespace valkyn::ui
