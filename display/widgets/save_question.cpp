/*
 * Shows a save target's refusal or a replace question in message boxes, in Chinese or English
 * depending on bIsChinese. mayWriteSaveTarget checks for a refusal first, then whether the file
 * exists, and asks only about an existing file.
 */
#include "display/widgets/save_question.h"

#include "engine/app_folders.h"
#include "platform/ui/message_boxes.h"

#include <QString>

#include <filesystem>
#include <system_error>

namespace valkyn {

void showSaveRefusal(QWidget* parent, const std::string& path, SaveRefusal refusal)
{
    ui::messageBox(parent, QString::fromStdU16String(saveRefusalText(path, refusal, bIsChinese)),
                   QStringLiteral("Valkyn"), ui::MsgIcon::Warning);
}

bool askToReplace(QWidget* parent, const std::string& path)
{
    // fromStdString reads the path as UTF-8.
    const QString name = QString::fromStdString(path);
    const QString text = bIsChinese ? QStringLiteral("%1 已存在。\n要替换它吗？").arg(name)
                                    : QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(name);
    return ui::messageBox(parent, text, QStringLiteral("Valkyn"), ui::MsgIcon::Warning, ui::MsgButtons::YesNo) ==
           ui::MsgResult::Yes;
}

bool mayWriteSaveTarget(QWidget* parent, const std::string& path)
{
    // A refusal ends the save here with its message shown, before the file's existence is looked
    // at.
    if (const SaveRefusal refusal = checkSaveTarget(path); refusal != SaveRefusal::None) {
        showSaveRefusal(parent, path, refusal);
        return false;
    }
    // The error_code form keeps a failed lookup from throwing. A failed status is not an existing
    // file, so the save goes on without a question.
    std::error_code error;
    // A link to a missing file counts as existing: writing it creates the file it names.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)))
        return true;
    return askToReplace(parent, path);
}

} // namespace valkyn
