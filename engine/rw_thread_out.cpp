/*
 * Builds the OUT window's engine on RWThreadEx with a Record adapter that shows written data in
 * the window's display, and owns that adapter until shutdown ends the tasks.
 */
#include "engine/rw_thread_out.h"

namespace valkyn {

// Delegates so the Record exists before the base is handed a pointer to it.
RWThreadOUT::RWThreadOUT(EngineOwner owner, OutWindowPort& window, const EpCfgInfoEx& config, std::u16string name)
    : RWThreadOUT(std::move(owner), window, config, std::move(name), std::make_unique<Record>(window))
{}

// The base is built first and gets the raw pointer; record_ then takes ownership.
RWThreadOUT::RWThreadOUT(EngineOwner owner, OutWindowPort& window, const EpCfgInfoEx& config, std::u16string name,
                         std::unique_ptr<Record> record)
    : RWThreadEx(std::move(owner), record.get(), &window, config, std::move(name), Options{.fileEndTexts = true}),
      record_(std::move(record))
{}

RWThreadOUT::~RWThreadOUT()
{
    // The tasks use the record adapter: they end before it goes.
    shutdown();
}

bool RWThreadOUT::startWriteThread(const EpCfgInfoEx& config)
{
    return startWrite(config);
}

} // namespace valkyn
