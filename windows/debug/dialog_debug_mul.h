#pragma once
// CDialogDebugWndMUL: the multi-endpoint window. It drives one OUT endpoint from a send panel and
// one IN endpoint into a receive panel side by side, each with an RWThreadEx of its own, shows the
// byte counts and speeds of both directions every half second, and refuses a send of one kind
// while a send of the other kind runs.
//
// Both endpoint indices are held in the EndpointRegistry from the window's opening; each start
// report holds its index once more and each end report gives that back. Closing the window gives
// back every use it still holds.
#include "engine/transfer_records.h"
#include "windows/debug/endpoint_debug_window.h"
#include "windows/panels/panel_owners.h"

#include <cstdint>
#include <memory>
#include <optional>

class QGroupBox;
class QLabel;

namespace valkyn {

class CDlg_RevArea;
class CDlg_SendArea;
class RWThreadEx;

class CDialogDebugWndMUL : public EndpointDebugWindow, public ReceiveOwner, public SendOwner {
    Q_OBJECT
public:
    // Reads SelectedEndpoints: one OUT and one IN endpoint index.
    CDialogDebugWndMUL(QWidget* parent, const DebugWindowArgs& args);
    ~CDialogDebugWndMUL() override;

    void ApplyDisplaySettings() override;

    void StartStopReceive(bool start, const EpCfgInfoEx& config) override;
    void StartStopSend(bool start, const EpCfgInfoEx& config) override;
    void SendFile(bool start, const EpCfgInfoEx& config) override;

    int inIndex() const { return inIndex_.value_or(-1); }
    int outIndex() const { return outIndex_.value_or(-1); }
    CDlg_RevArea* receivePanel() const { return receivePanel_; }
    CDlg_SendArea* sendPanel() const { return sendPanel_; }
    RWThreadEx* inEngine() const { return in_.get(); }
    RWThreadEx* outEngine() const { return out_.get(); }
    QLabel* sentLabel() const { return sent_; }
    QLabel* receivedLabel() const { return received_; }
    QLabel* sendSpeedLabel() const { return sendSpeed_; }
    QLabel* receiveSpeedLabel() const { return receiveSpeed_; }
    bool receiveRunning() const { return receiveRunning_; }
    bool sendRunning() const { return sendRunning_; }
    bool fileRunning() const { return fileRunning_; }

private:
    void taskStateChanged(std::uint64_t task, std::int64_t state) override;

    std::optional<int> inIndex_, outIndex_;
    std::uint16_t inMaxPacket_ = 0, outMaxPacket_ = 0;
    EpCfgInfoEx outConfig_, inConfig_;
    CDlg_RevArea* receivePanel_ = nullptr;
    CDlg_SendArea* sendPanel_ = nullptr;
    QGroupBox* receiveGroup_ = nullptr;
    QGroupBox* sendGroup_ = nullptr;
    QLabel* sent_ = nullptr;
    QLabel* received_ = nullptr;
    QLabel* sendSpeed_ = nullptr;
    QLabel* receiveSpeed_ = nullptr;
    std::shared_ptr<RWThreadEx> out_;
    std::shared_ptr<RWThreadEx> in_;
    bool receiveRunning_ = false;
    bool sendRunning_ = false;
    bool fileRunning_ = false;
};

} // namespace valkyn
