#pragma once
// CDialogDebugOUT: the debug window of one bulk or interrupt OUT endpoint. Its upper half is a send
// panel without the length field (every packet is the endpoint's maximum), its lower half the
// record of what was sent. It owns the RWThreadOUT that sends once, at an interval or a whole
// file, sets the driver time-outs when it opens, shows the sent total and the send speed twice a
// second, and holds its endpoint in the EndpointRegistry while a task runs.
#include "engine/engine_ports.h"
#include "engine/message_bus.h"
#include "engine/transfer_records.h"
#include "windows/debug_window.h"
#include "windows/debug_window_support.h"
#include "windows/panel_owners.h"
#include "windows/window_prompt.h"

#include <QTimer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;

namespace valkyn {

class CDlg_SendArea;
class CPerEdit;
class RWThreadOUT;

class CDialogDebugOUT : public DebugWindow, public SendOwner, public OutWindowPort, public MessageReceiver {
    Q_OBJECT
public:
    // Reads SelectedEndpoints: the window takes its last index.
    CDialogDebugOUT(QWidget* parent, const DebugWindowArgs& args);
    ~CDialogDebugOUT() override;

    void ApplyDisplaySettings() override;
    QSize initialClientSize() const override { return clientSize_; }
    int kind() const override { return kDebugWindowOut; }

    // The send panel's requests.
    void StartStopSend(bool start, const EpCfgInfoEx& config) override;
    void SendFile(bool start, const EpCfgInfoEx& config) override;

    // OutWindowPort, read by the engine's tasks.
    bool hexMode() const override;
    std::shared_ptr<const std::vector<std::uint8_t>> hexBytes() const override;
    std::u16string text() const override;
    int textEncoding() const override;
    bool stopDisplay() const override { return stopDisplay_.load(); }
    DisplaySink* display() override;

    void handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override;
    void OnTimer();
    void OnThreadState(std::uint64_t wparam, std::int64_t lparam);
    void OnBnClickedClearCount();
    void OnBnClickedSave();

    bool hasEndpoint() const { return endpointIndex_.has_value(); }
    int endpointIndex() const { return endpointIndex_.value_or(-1); }
    const QString& name() const { return name_; }
    const EpCfgInfoEx& config() const { return config_; }
    CDlg_SendArea* sendPanel() const { return panel_; }
    CPerEdit* record() const { return record_; }
    RWThreadOUT* engine() const { return engine_.get(); }
    QCheckBox* stopDisplayBox() const { return stopBox_; }
    QCheckBox* autoScrollBox() const { return autoScroll_; }
    QCheckBox* recordHexBox() const { return hexBox_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* clearRecordButton() const { return clearRecord_; }
    QLabel* totalLabel() const { return total_; }
    QLabel* speedLabel() const { return speed_; }
    QPushButton* clearCountButton() const { return clearCount_; }

private:
    void hold(bool& flag, bool on);

    QString name_;
    std::optional<int> endpointIndex_;
    EpCfgInfoEx config_;
    QSize clientSize_;
    ScopedReceiver receiver_{this};
    WindowPrompt prompt_{this};
    CDlg_SendArea* panel_ = nullptr;
    CPerEdit* record_ = nullptr;
    QCheckBox* stopBox_ = nullptr;
    QCheckBox* autoScroll_ = nullptr;
    QCheckBox* hexBox_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* clearRecord_ = nullptr;
    QLabel* total_ = nullptr;
    QLabel* speed_ = nullptr;
    QPushButton* clearCount_ = nullptr;
    std::atomic<bool> stopDisplay_{false};
    std::int64_t fileTaskState_ = 0;
    bool sendHolds_ = false; // the send task holds the endpoint (start report without end report)
    bool fileHolds_ = false;
    QTimer timer_;
    std::shared_ptr<RWThreadOUT> engine_;
    SpeedMeter meter_;
    std::uint64_t sent_ = 0;
    std::uint64_t received_ = 0;
};

} // namespace valkyn
