#pragma once
// The small interfaces through which a transfer engine reads what its window shows and asks the
// user-interface thread for what it cannot do itself. The panels and windows implement them; the
// engines never touch a widget.
//
// Threading contract, for every implementation:
//  - flags (stop display, real-time save, hex) are read by worker tasks at any time: keep them in
//    atomics;
//  - texts, paths and byte buffers are read by worker tasks only while they hold the reading
//    engine's dataMutex(); the window changes them on the user-interface thread only while holding
//    that same lock;
//  - display() hands out a sink that stays valid for the life of the port (the window stops and
//    joins its engines before its panels go).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/display_sink.h"
#include "engine/message_bus.h"
#include "platform/usb/kx790.h"

namespace valkyn {

// What the receive panel (IN, multi-endpoint and flow windows) and the OUT window's record offer.
class ReceivePort {
public:
    virtual ~ReceivePort() = default;
    // "停止显示": the consumer drops blocks instead of showing them.
    virtual bool stopDisplay() const = 0;
    // "实时保存至文件" and its path. The path is read under the engine's dataMutex().
    virtual bool realTimeSave() const = 0;
    virtual std::u16string realTimeSavePath() const = 0;
    // The display control that shows the blocks.
    virtual DisplaySink* display() = 0;
};

// What the send panel (multi-endpoint window) and the OUT window offer to a write loop. The
// engine takes the data anew at every pass, under its dataMutex().
class SendPort {
public:
    virtual ~SendPort() = default;
    // "HEX 显示": send the hexadecimal editor's bytes instead of the text.
    virtual bool hexMode() const = 0;
    // The hexadecimal editor's bytes as a snapshot that is never changed afterwards (the engine
    // sends from it and shows parts of it later). An implementation may hand out the same snapshot
    // until the bytes change, and then makes a new one instead of changing the old.
    virtual std::shared_ptr<const std::vector<std::uint8_t>> hexBytes() const = 0;
    virtual std::u16string text() const = 0;
    // The Encode setting: 1 UTF-8, anything else GBK.
    virtual int textEncoding() const = 0;
};

// What the engines would have shown in a message box. An implementation queues the request onto
// the user-interface thread and returns at once; it may be called from any thread.
class UserPrompt {
public:
    virtual ~UserPrompt() = default;
    virtual void showMessage(const std::u16string& text) = 0;
};

// The window that owns an engine.
struct EngineOwner {
    // Target of WM_THREAD_STATE / WM_FLOW_STATE, and of WM_LOG_QUEUE for an engine without panels
    // (the loop test's engines log into their dialog).
    ReceiverId window = kNoReceiver;
    // Where message-box requests go; none drops them.
    UserPrompt* prompt = nullptr;
    // Whether the Chinese texts are used where an English one exists (bIsChinese).
    bool chinese = true;
    // The device handle of the moment; empty means the device model's (DevInfoModel::getHandle).
    std::function<KX790_HANDLE()> deviceHandle;
};

} // namespace valkyn

namespace valkyn {

// The OUT window: the data to send, like a send panel, and its record display.
class OutWindowPort : public SendPort {
public:
    virtual bool stopDisplay() const = 0;
    virtual DisplaySink* display() = 0;
};

} // namespace valkyn
