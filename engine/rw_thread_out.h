#pragma once
// The engine of the OUT window: writes the window's data to one OUT endpoint once or repeatedly,
// or sends a whole file, and shows what it wrote in the window's record. It is the write side of
// RWThreadEx bound to the window; in addition a file send that no failure ended logs how it ended.
#include <memory>

#include "engine/rw_thread_ex.h"

namespace valkyn {

class RWThreadOUT : private RWThreadEx {
public:
    // window must outlive the engine.
    RWThreadOUT(EngineOwner owner, OutWindowPort& window, const EpCfgInfoEx& config, std::u16string name);
    ~RWThreadOUT();

    // Write loop with the display consumer. False when refused (a send still runs).
    bool startWriteThread(const EpCfgInfoEx& config);
    using RWThreadEx::config;
    using RWThreadEx::counters;
    using RWThreadEx::dataMutex;
    using RWThreadEx::getCounts;
    using RWThreadEx::logSystemError;
    using RWThreadEx::pushLog;
    using RWThreadEx::startFileThread;
    using RWThreadEx::stopConsumer;
    using RWThreadEx::stopThread;

private:
    // Shows the record as a receive panel that never saves.
    class Record : public ReceivePort {
    public:
        explicit Record(OutWindowPort& window) : window_(window) {}
        bool stopDisplay() const override { return window_.stopDisplay(); }
        bool realTimeSave() const override { return false; }
        std::u16string realTimeSavePath() const override { return {}; }
        DisplaySink* display() override { return window_.display(); }

    private:
        OutWindowPort& window_;
    };

    RWThreadOUT(EngineOwner owner, OutWindowPort& window, const EpCfgInfoEx& config, std::u16string name,
                std::unique_ptr<Record> record);

    std::unique_ptr<Record> record_;
};

} // namespace valkyn
