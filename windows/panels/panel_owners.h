#pragma once
// What the receive and send panels ask of the window that holds them, and what the window tells
// them. The panels validate the user's values and hand the window a copy of their configuration;
// the window runs the engine and tells each panel what its task is doing.
#include "engine/transfer_records.h"

namespace valkyn {

// What the window's task for a panel is doing, from the task's start report to its end report.
// The receive panel knows Idle and Reading, the send panel Idle, Sending and SendingFile; a panel
// leaves a state that is not its own alone.
enum class PanelTask { Idle, Reading, Sending, SendingFile };

// The IN and multi-endpoint windows. The flow window runs its own reads and is no such owner.
class ReceiveOwner {
public:
    virtual ~ReceiveOwner() = default;
    virtual void StartStopReceive(bool start, const EpCfgInfoEx& config) = 0;
};

// The multi-endpoint and OUT windows.
class SendOwner {
public:
    virtual ~SendOwner() = default;
    virtual void StartStopSend(bool start, const EpCfgInfoEx& config) = 0;
    virtual void SendFile(bool start, const EpCfgInfoEx& config) = 0;
};

} // namespace valkyn
