#pragma once
// What the receive and send panels ask of the window that holds them. The panels validate the
// user's values and hand the window a copy of their configuration; the window runs the engine.
#include "engine/transfer_records.h"

namespace valkyn {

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
