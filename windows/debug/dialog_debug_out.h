#pragma once
// CDialogDebugOUT: the debug window of one bulk or interrupt OUT endpoint. Its upper half is a send
// panel without the length field (every packet is the endpoint's maximum), its lower half the
// record of what was sent. It owns the RWThreadOUT that sends once, at an interval or a whole
// file, sets the driver time-outs when it opens, shows the sent total and the send speed twice a
// second, and holds its endpoint in the EndpointRegistry while a task runs.
#include "engine/engine_ports.h"
#include "engine/transfer_records.h"
#include "windows/debug/endpoint_debug_window.h"
#include "windows/panels/panel_owners.h"

#include <atomic>
#include <cstdint>
#include <memory>

class QCheckBox;
class QGroupBox;
class QPushButton;

namespace valkyn {

class CDlg_SendArea;
class CPerEdit;
class RWThreadOUT;

class CDialogDebugOUT : public SingleEndpointWindow, public SendOwner, public OutWindowPort {
    Q_OBJECT
public:
    // Reads SelectedEndpoints: the window takes its last index.
    CDialogDebugOUT(QWidget* parent, const DebugWindowArgs& args);
    ~CDialogDebugOUT() override;

    void ApplyDisplaySettings() override;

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

    void OnBnClickedSave();

    const EpCfgInfoEx& config() const { return config_; }
    CDlg_SendArea* sendPanel() const { return panel_; }
    CPerEdit* record() const { return record_; }
    RWThreadOUT* engine() const { return engine_.get(); }
    QCheckBox* stopDisplayBox() const { return stopBox_; }
    QCheckBox* autoScrollBox() const { return autoScroll_; }
    QCheckBox* recordHexBox() const { return hexBox_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* clearRecordButton() const { return clearRecord_; }

private:
    void taskStateChanged(std::uint64_t task, std::int64_t state) override;

    CDlg_SendArea* panel_ = nullptr;
    CPerEdit* record_ = nullptr;
    QCheckBox* stopBox_ = nullptr;
    QCheckBox* autoScroll_ = nullptr;
    QCheckBox* hexBox_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* clearRecord_ = nullptr;
    std::atomic<bool> stopDisplay_{false};
    std::int64_t fileTaskState_ = 0;
    bool sendRunning_ = false; // from the send task's start report to its end report
    std::shared_ptr<RWThreadOUT> engine_;
};

} // namespace valkyn
