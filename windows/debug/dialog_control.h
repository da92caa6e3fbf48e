#pragma once
// CDialogControl: the debug window of control transfers on the default control endpoint. The user
// builds the setup packet from a quick command, from its fields or as hexadecimal text, edits the
// data phase, and sends one control transfer through the driver's command call on the
// user-interface thread. What was sent and received goes as time-stamped lines into the window's
// large-data display; the bytes the device returns become the data phase.
#include "windows/debug/setup_packet.h"
#include "windows/debug_window.h"

#include <array>
#include <cstdint>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace valkyn {

class CHexEdit;
class CPerEdit;

class CDialogControl : public DebugWindow {
    Q_OBJECT
public:
    CDialogControl(QWidget* parent, const DebugWindowArgs& args);
    ~CDialogControl() override;

    void ApplyDisplaySettings() override;
    QSize initialClientSize() const override { return clientSize_; }
    int kind() const override { return kDebugWindowControl; }

    const usb::SetupPacket& setup() const { return setup_; }
    const std::vector<std::uint8_t>& dataPhase() const { return dataPhase_; }
    // The data phase as the editor holds it.
    std::vector<std::uint8_t> editorBytes() const;

    // Handlers, public so that tests drive them as the user would.
    void OnQuickCommand(int item);
    void OnDirection(int item);
    void OnType(int item);
    void OnRecipient(int item);
    void OnByteEdit(int byteIndex); // 1 bRequest, 2/3 wValue, 4/5 wIndex, 6/7 wLength
    void OnSetupTextFocusOut();
    // "清空" of the data phase: the data phase becomes empty and wLength 0 with it.
    void OnClearDataPhase();
    void OnBnClickedSend();
    // Appends one time-stamped line to the display unless display is stopped.
    void AppendLog(const std::string& text);

    QComboBox* quickList() const { return quick_; }
    QComboBox* directionList() const { return direction_; }
    QComboBox* typeList() const { return type_; }
    QComboBox* recipientList() const { return recipient_; }
    QLineEdit* byteEdit(int byteIndex) const { return bytes_[static_cast<std::size_t>(byteIndex - 1)]; }
    QLineEdit* setupEdit() const { return setupEdit_; }
    CHexEdit* dataEditor() const { return data_; }
    CPerEdit* display() const { return display_; }
    QCheckBox* autoScrollBox() const { return autoScroll_; }
    QCheckBox* stopDisplayBox() const { return stopBox_; }
    QPushButton* sendButton() const { return send_; }
    QPushButton* clearDisplayButton() const { return clearDisplay_; }
    QPushButton* clearDataButton() const { return clearData_; }

private:
    void RefreshSetupViews();
    void setDataPhase(const std::uint8_t* bytes, std::size_t count);

    usb::SetupPacket setup_;
    std::vector<std::uint8_t> dataPhase_;
    bool stop_ = false;
    QSize clientSize_;

    QComboBox* quick_ = nullptr;
    QComboBox* direction_ = nullptr;
    QComboBox* type_ = nullptr;
    QComboBox* recipient_ = nullptr;
    std::array<QLineEdit*, 7> bytes_{};
    QLineEdit* setupEdit_ = nullptr;
    CHexEdit* data_ = nullptr;
    CPerEdit* display_ = nullptr;
    QCheckBox* autoScroll_ = nullptr;
    QCheckBox* stopBox_ = nullptr;
    QPushButton* clearDisplay_ = nullptr;
    QPushButton* clearData_ = nullptr;
    QPushButton* send_ = nullptr;
};

} // namespace valkyn
