#pragma once
// CDialogDebugIN: the debug window of one bulk or interrupt IN endpoint. It hosts a receive panel,
// owns the RWThreadEx that reads the endpoint, sets the driver time-outs when it opens, shows the
// received total and the receive speed once a second, and holds its endpoint in the
// EndpointRegistry while the read task runs.
#include "engine/transfer_records.h"
#include "windows/debug/endpoint_debug_window.h"
#include "windows/panels/panel_owners.h"

#include <cstdint>
#include <memory>

class QGroupBox;

namespace valkyn {

class CDlg_RevArea;
class RWThreadEx;

class CDialogDebugIN : public SingleEndpointWindow, public ReceiveOwner {
    Q_OBJECT
public:
    // Reads SelectedEndpoints: the window takes its first index.
    CDialogDebugIN(QWidget* parent, const DebugWindowArgs& args);
    ~CDialogDebugIN() override;

    void ApplyDisplaySettings() override;
    void StartStopReceive(bool start, const EpCfgInfoEx& config) override;

    CDlg_RevArea* receivePanel() const { return panel_; }
    RWThreadEx* engine() const { return engine_.get(); }

private:
    void taskStateChanged(std::uint64_t task, std::int64_t state) override;

    CDlg_RevArea* panel_ = nullptr;
    QGroupBox* group_ = nullptr;
    std::shared_ptr<RWThreadEx> engine_;
};

} // namespace valkyn
