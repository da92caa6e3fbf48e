// The message boxes, file dialogs and process launcher that windows call: the Qt ones unless a
// test has installed doubles, and the same Qt ones again once the doubles are gone.
#include "platform/ui/file_dialogs.h"
#include "platform/ui/message_boxes.h"
#include "platform/ui/process_launcher.h"
#include "tests/support/qt/ui_test_doubles.h"

#include <gtest/gtest.h>

namespace valkyn::ui {
namespace {

TEST(UiServices, DoublesAnswerWhileInstalledAndTheQtOnesReturnAfterwards)
{
    MessageBoxes* const boxes = &messageBoxes();
    FileDialogs* const files = &fileDialogs();
    ProcessLauncher* const launcher = &processLauncher();
    EXPECT_EQ(dynamic_cast<RecordingMessageBoxes*>(boxes), nullptr);
    EXPECT_EQ(dynamic_cast<ScriptedFileDialogs*>(files), nullptr);
    EXPECT_EQ(dynamic_cast<RecordingLauncher*>(launcher), nullptr);
    {
        ScopedUiDoubles doubles;
        EXPECT_EQ(&messageBoxes(), &doubles.boxes);
        EXPECT_EQ(&fileDialogs(), &doubles.files);
        EXPECT_EQ(&processLauncher(), &doubles.launcher);
        doubles.files.answers = {QStringLiteral("/tmp/a.INI")};
        EXPECT_EQ(messageBox(nullptr, QStringLiteral("text")), MsgResult::Ok);
        EXPECT_EQ(fileDialogs().openFile(nullptr, QStringLiteral("Open"), QString(), QString()),
                  QStringLiteral("/tmp/a.INI"));
        EXPECT_TRUE(processLauncher().startDetached(QStringLiteral("/bin/true"), {}, std::nullopt));
        EXPECT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral("text")});
        EXPECT_EQ(doubles.launcher.launches.size(), 1u);
    }
    EXPECT_EQ(&messageBoxes(), boxes);
    EXPECT_EQ(&fileDialogs(), files);
    EXPECT_EQ(&processLauncher(), launcher);
}

} // namespace
} // namespace valkyn::ui
