#pragma once
// The modal settings sheet "设置": three pages (base, storage, display) on a tab control. Each page
// gets a copy of its block of AppSettings; OK takes back every block that changed, replaces
// HighLightList when the keyword groups changed and sets the change flags. Cancel changes nothing
// (what the base page's device buttons did stays done). A page whose values cannot be taken keeps
// the sheet open on that page.
#include <QDialog>

class QPushButton;
class QTabWidget;

namespace valkyn {

class CDlg_BaseSetting;
class CDlg_MemorySetting;
class CDlg_PersonalSetting;

class CDlg_Setting : public QDialog {
    Q_OBJECT
public:
    // startPage: 0 base, 1 storage, 2 display.
    explicit CDlg_Setting(QWidget* parent = nullptr, int startPage = 0);

    void OnBnClickedOk();
    void OnBnClickedCancel();

    QTabWidget* tabs() const { return tabs_; }
    CDlg_BaseSetting* basePage() const { return base_; }
    CDlg_MemorySetting* memoryPage() const { return memory_; }
    CDlg_PersonalSetting* personalPage() const { return personal_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void InitTexts();

    QTabWidget* tabs_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    CDlg_BaseSetting* base_ = nullptr;
    CDlg_MemorySetting* memory_ = nullptr;
    CDlg_PersonalSetting* personal_ = nullptr;
};

} // namespace valkyn
