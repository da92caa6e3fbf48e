#pragma once
// The device selection dialog: the devices of the maker's interface class in a combo box by their
// description, the chosen one's ids, location and string descriptors in a grouped details list,
// how many were found and how many can be opened, a properties view of the chosen device, and a
// fresh list whenever a device arrives or goes while it is open. On OK the device model's selected
// index names the chosen entry.
#include <QDialog>
#include <QPointer>

#include "app/device_properties_dlg.h"

class QComboBox;
class QPushButton;
class QStatusBar;

namespace valkyn {

class CListCtrl_Category_Groups;
class DevicePropertiesDlg;

class DlgDeviceSelect : public QDialog {
    Q_OBJECT
public:
    explicit DlgDeviceSelect(QWidget* parent = nullptr);
    ~DlgDeviceSelect() override;

    // True when the device list could not be had: the dialog was cancelled before it showed.
    bool cancelled() const { return cancelled_; }

    // The dialog's commands (public so that tests press them).
    void OnOK();             // "开始调试"
    void OnRefresh();        // "刷新设备": refill from the current list, no new enumeration
    void OnShowProperties(); // "查看设备属性"
    void OnSelectionChanged(int index);
    // Any device arrival or removal while the dialog is open.
    void OnDeviceChange();

    QComboBox* combo() const { return combo_; }
    CListCtrl_Category_Groups* details() const { return details_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* propertiesButton() const { return properties_; }
    QString statusText() const;
    DevicePropertiesDlg* propertiesDialog() const { return propertiesDlg_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Enumerates anew and refills; an enumeration failure cancels the dialog.
    bool refreshDeviceList();
    void refill();
    void showDetails(int index);

    QComboBox* combo_;
    CListCtrl_Category_Groups* details_;
    QPushButton* ok_;
    QPushButton* refresh_;
    QPushButton* properties_;
    QStatusBar* status_;
    QPointer<DevicePropertiesDlg> propertiesDlg_;
    bool cancelled_ = false;
};

} // namespace valkyn
