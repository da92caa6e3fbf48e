#pragma once
// Window messages between worker tasks and windows. A window registers a receiver and gets an id;
// workers post (message, wparam, lparam) to that id from any thread. Delivery happens on the
// user-interface thread through the installed dispatcher; a receiver that has unregistered by then
// (its window is gone) gets nothing, so a message never reaches a destroyed receiver.
#include <cstdint>
#include <functional>

namespace valkyn {

inline constexpr std::uint32_t WM_USER = 0x0400;
inline constexpr std::uint32_t WM_APP = 0x8000;
inline constexpr std::uint32_t WM_THREAD_STATE = WM_USER + 104;
inline constexpr std::uint32_t WM_FLOW_STATE = WM_USER + 105;
inline constexpr std::uint32_t WM_LOG_QUEUE = WM_USER + 110;
inline constexpr std::uint32_t WM_LIST_BUTTON = WM_APP + 4;
inline constexpr std::uint32_t WM_SET_CHECK = WM_APP + 6;

using ReceiverId = std::uint64_t;
inline constexpr ReceiverId kNoReceiver = 0;

class MessageReceiver {
public:
    virtual ~MessageReceiver() = default;
    // Called on the user-interface thread.
    virtual void handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) = 0;
};

class MessageBus {
public:
    // Runs a closure on the user-interface thread (queued, never inline from a worker).
    using Dispatcher = std::function<void(std::function<void()>)>;

    // Ids are never reused. Register and unregister on the user-interface thread.
    static ReceiverId registerReceiver(MessageReceiver* receiver);
    static void unregisterReceiver(ReceiverId id);

    // Any thread. False when no receiver has that id now (the message is dropped).
    static bool post(ReceiverId id, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam);

    // The Qt layer installs a dispatcher that queues onto the event loop. Without one (Qt-free
    // tests), posts are kept until deliverPending() is called on the thread acting as the UI thread.
    static void setDispatcher(Dispatcher dispatcher);
    static std::size_t deliverPending();

    // Delivers to the receiver if it is still registered; used by dispatchers on the UI thread.
    static void deliver(ReceiverId id, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam);
};

// Registers on construction, unregisters on destruction.
class ScopedReceiver {
public:
    explicit ScopedReceiver(MessageReceiver* receiver) : id_(MessageBus::registerReceiver(receiver)) {}
    ~ScopedReceiver() { MessageBus::unregisterReceiver(id_); }
    ScopedReceiver(const ScopedReceiver&) = delete;
    ScopedReceiver& operator=(const ScopedReceiver&) = delete;
    ReceiverId id() const { return id_; }

private:
    ReceiverId id_;
};

} // namespace valkyn
