#pragma once
// The base page of the settings sheet: the four driver time-outs, the text encoding, and two
// buttons that act on the device at once (reset, exclusive use). Its texts are Chinese only.
#include "settings/setting_info.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace valkyn {

class CDlg_BaseSetting : public QWidget {
    Q_OBJECT
public:
    explicit CDlg_BaseSetting(QWidget* parent = nullptr);

    // The sheet copies the base block in before LoadValues and out after SaveValues.
    BaseSettingInfo record;

    void LoadValues();
    // Takes the edits in the order read, write, interrupt upload, auxiliary; each value goes into
    // the record at once. At the first edit that holds no integer, or one beyond 32 bits, its
    // message is shown, the focus goes to it and false is returned (the encoding is then not
    // taken).
    bool SaveValues();

    QLineEdit* readTimeoutEdit() const { return edits_[0]; }
    QLineEdit* writeTimeoutEdit() const { return edits_[1]; }
    QLineEdit* interruptTimeoutEdit() const { return edits_[2]; }
    QLineEdit* auxTimeoutEdit() const { return edits_[3]; }
    QComboBox* encodingList() const { return encoding_; }
    QPushButton* resetDeviceButton() const { return reset_; }
    QCheckBox* exclusiveBox() const { return exclusive_; }

private:
    void OnBnClickedResetDevice();
    void OnBnClickedExclusive();

    QLineEdit* edits_[4] = {};
    QComboBox* encoding_ = nullptr;
    QPushButton* reset_ = nullptr;
    QCheckBox* exclusive_ = nullptr;
};

} // namespace valkyn
