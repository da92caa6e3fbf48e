/*
 * Keeps one mutex-guarded registry holding the receivers, the installed dispatcher and a queue of
 * posts waiting for a dispatcher. post checks the id and wraps the message in a closure that calls
 * deliver. deliver looks the id up again when it runs, so a receiver that unregistered in between
 * gets nothing.
 */
#include "engine/message_bus.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace valkyn {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<ReceiverId, MessageReceiver*> receivers;
    // Starts at 1 and only counts up, so no receiver gets kNoReceiver (0) and no id comes back
    // after unregistering.
    ReceiverId nextId = 1;
    MessageBus::Dispatcher dispatcher;
    std::deque<std::function<void()>> pending; // used while no dispatcher is installed
};

Registry& registry()
{
    static Registry r;
    return r;
}

} // namespace

ReceiverId MessageBus::registerReceiver(MessageReceiver* receiver)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const ReceiverId id = r.nextId++;
    r.receivers.emplace(id, receiver);
    return id;
}

void MessageBus::unregisterReceiver(ReceiverId id)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.receivers.erase(id);
}

bool MessageBus::post(ReceiverId id, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam)
{
    auto& r = registry();
    Dispatcher dispatcher;
    {
        std::lock_guard lock(r.mutex);
        if (!r.receivers.contains(id))
            return false;
        auto closure = [id, message, wparam, lparam] { deliver(id, message, wparam, lparam); };
        if (!r.dispatcher) {
            // Without a dispatcher the closure waits in pending until deliverPending runs it.
            r.pending.emplace_back(std::move(closure));
            return true;
        }
        dispatcher = r.dispatcher;
        dispatcher(std::move(closure));
    }
    return true;
}

void MessageBus::setDispatcher(Dispatcher dispatcher)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.dispatcher = std::move(dispatcher);
}

std::size_t MessageBus::deliverPending()
{
    auto& r = registry();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(r.mutex);
        // The queue is swapped out under the lock and run with the lock released, because each
        // closure's deliver takes the lock again; posts made meanwhile wait for the next call.
        batch.swap(r.pending);
    }
    for (auto& f : batch)
        f();
    return batch.size();
}

void MessageBus::deliver(ReceiverId id, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam)
{
    auto& r = registry();
    MessageReceiver* receiver = nullptr;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.receivers.find(id);
        if (it == r.receivers.end())
            return;
        receiver = it->second;
    }
    // Receivers unregister on the UI thread, the same thread that delivers, so the pointer stays
    // valid for this call.
    receiver->handleMessage(message, wparam, lparam);
}

} // namespace valkyn
