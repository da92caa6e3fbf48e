#pragma once
// CDialogDebugIN: the debug window of one bulk or interrupt IN endpoint. It hosts a receive panel,
// owns the RWThreadEx that reads the endpoint, sets the driver time-outs when it opens, shows the
// received total and the receive speed once a second, and holds its endpoint in the
// EndpointRegistry while the read task runs.
#include "engine/message_bus.h"
#include "engine/transfer_records.h"
#include "windows/debug_window.h"
#include "windows/debug_window_support.h"
#include "windows/panel_owners.h"
#include "windows/window_prompt.h"

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class QGroupBox;
class QLabel;
class QPushButton;

namespace valkyn {

class CDlg_RevArea;
class RWThreadEx;

class CDialogDebugIN : public DebugWindow, public ReceiveOwner, public MessageReceiver {
    Q_OBJECT
public:
    // Reads SelectedEndpoints: the window takes its first index.
    CDialogDebugIN(QWidget* parent, const DebugWindowArgs& args);
    ~CDialogDebugIN() override;

    void ApplyDisplaySettings() override;
    QSize initialClientSize() const override { return clientSize_; }
    int kind() const override { return kDebugWindowIn; }

    void StartStopReceive(bool start, const EpCfgInfoEx& config) override;
    void handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override;

    void OnTimer();
    void OnThreadState(std::uint64_t wparam, std::int64_t lparam);
    void OnBnClickedClearCount();

    // False when the window was made without an endpoint: it then starts nothing.
    bool hasEndpoint() const { return endpointIndex_.has_value(); }
    int endpointIndex() const { return endpointIndex_.value_or(-1); }
    const QString& name() const { return name_; }
    CDlg_RevArea* receivePanel() const { return panel_; }
    RWThreadEx* engine() const { return engine_.get(); }
    QLabel* totalLabel() const { return total_; }
    QLabel* speedLabel() const { return speed_; }
    QPushButton* clearCountButton() const { return clearCount_; }
    ReceiverId receiverId() const { return receiver_.id(); }

private:
    QString name_;
    std::optional<int> endpointIndex_;
    EpCfgInfoEx config_;
    QSize clientSize_;
    ScopedReceiver receiver_{this};
    WindowPrompt prompt_{this};
    CDlg_RevArea* panel_ = nullptr;
    QGroupBox* group_ = nullptr;
    QLabel* total_ = nullptr;
    QLabel* speed_ = nullptr;
    QPushButton* clearCount_ = nullptr;
    QTimer timer_;
    std::shared_ptr<RWThreadEx> engine_;
    bool holdsEndpoint_ = false; // between the read task's start and end reports
    SpeedMeter meter_;
    std::uint64_t sent_ = 0;
    std::uint64_t received_ = 0;
};

} // namespace valkyn
