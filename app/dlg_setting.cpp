/*
 * Builds a three-tab settings sheet in which each page edits a copy of its block of AppSettings
 * and nothing global changes until OK. The constructor copies each block into its page's `record`
 * and calls LoadValues so the controls show it. OK asks the pages for their values in the order
 * base, storage, display, and stops on the first page that refuses. It then copies back only the
 * blocks that differ and sets BaseSettingChanged, MemorySettingChanged and PersonalSettingChanged.
 * Cancel copies nothing.
 */
#include "app/dlg_setting.h"

#include "app/dlg_base_setting.h"
#include "app/dlg_memory_setting.h"
#include "app/dlg_personal_setting.h"
#include "engine/app_folders.h"
#include "settings/setting_info.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace valkyn {
namespace {

// `a` is taken by value so its Exclusive can be overwritten with b's, which makes two blocks that
// differ only in Exclusive compare equal without touching either caller's object.
bool sameExceptExclusive(BaseSettingInfo a, const BaseSettingInfo& b)
{
    a.Exclusive = b.Exclusive;
    return a == b;
}

} // namespace

CDlg_Setting::CDlg_Setting(QWidget* parent, int startPage) : QDialog(parent)
{
    tabs_ = new QTabWidget(this);
    base_ = new CDlg_BaseSetting;
    memory_ = new CDlg_MemorySetting;
    personal_ = new CDlg_PersonalSetting;
    const bool zh = bIsChinese.load();
    tabs_->addTab(base_, zh ? QStringLiteral("基础设置") : QStringLiteral("Base setting"));
    tabs_->addTab(memory_, zh ? QStringLiteral("存储设置") : QStringLiteral("Save setting"));
    tabs_->addTab(personal_, zh ? QStringLiteral("个性化显示设置") : QStringLiteral("Personalized display settings"));

    ok_ = new QPushButton(this);
    ok_->setDefault(true);
    cancel_ = new QPushButton(this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_, 1);
    layout->addLayout(buttons);
    InitTexts();

    // The pages get copies, so edits made in the controls reach AppSettings only through
    // OnBnClickedOk.
    base_->record = AppSettings.BaseSetting;
    memory_->record = AppSettings.MemorySetting;
    personal_->record = AppSettings.PersonalSetting;
    // LoadValues must follow the `record` assignments, because it shows whatever `record` holds at
    // that moment.
    base_->LoadValues();
    memory_->LoadValues();
    personal_->LoadValues();
    memory_->InitTexts();
    personal_->InitTexts();
    // An out-of-range startPage, such as -1 or 3, leaves the tab control on its first page.
    if (startPage >= 0 && startPage < tabs_->count())
        tabs_->setCurrentIndex(startPage);

    connect(ok_, &QPushButton::clicked, this, &CDlg_Setting::OnBnClickedOk);
    connect(cancel_, &QPushButton::clicked, this, &CDlg_Setting::OnBnClickedCancel);
    resize(640, 620);
}

void CDlg_Setting::InitTexts()
{
    const bool zh = bIsChinese.load();
    setWindowTitle(zh ? QStringLiteral("设置") : QStringLiteral("Setting"));
    ok_->setText(zh ? QStringLiteral("确定") : QStringLiteral("OK"));
    cancel_->setText(zh ? QStringLiteral("取消") : QStringLiteral("Cancel"));
}

void CDlg_Setting::OnBnClickedOk()
{
    // Nothing is taken until every page could give its values.
    if (!base_->SaveValues()) {
        tabs_->setCurrentWidget(base_);
        return;
    }
    // The storage page is checked only after the base page succeeded, so at most one page is
    // brought forward per click.
    if (!memory_->SaveValues()) {
        tabs_->setCurrentWidget(memory_);
        return;
    }
    // Its result is not checked, so the display page never holds the sheet open.
    personal_->SaveValues();

    BaseSettingInfo& base = AppSettings.BaseSetting;
    // On a change the whole block is replaced but the global Exclusive is saved and put back, so
    // the page's Exclusive value is never taken.
    BaseSettingChanged = !sameExceptExclusive(base_->record, base);
    if (BaseSettingChanged) {
        const std::uint32_t exclusive = base.Exclusive;
        base = base_->record;
        base.Exclusive = exclusive;
    }

    MemorySettingChanged = !(memory_->record == AppSettings.MemorySetting);
    if (MemorySettingChanged)
        AppSettings.MemorySetting = memory_->record;

    PersonalSettingChanged = !(personal_->record == AppSettings.PersonalSetting);
    if (PersonalSettingChanged)
        AppSettings.PersonalSetting = personal_->record;
    // The keyword groups are compared apart from the record, so a changed group list alone still
    // sets PersonalSettingChanged.
    if (personal_->groups != HighLightList) {
        PersonalSettingChanged = true;
        HighLightList = personal_->groups;
    }
    // OK and Cancel both close with result 0, so callers tell them apart only by the change flags.
    done(0);
}

void CDlg_Setting::OnBnClickedCancel()
{
    done(0);
}

} // namespace valkyn
