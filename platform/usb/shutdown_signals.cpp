#include "platform/usb/shutdown_signals.h"

#include "platform/usb/device_setup.h"
#include "platform/usb/usb_stack.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace valkyn::usb {

namespace {

// The self-pipe: the signal handler writes the signal number into it, the watcher thread reads
// it; a 0 byte asks the watcher to stop. Made once and kept open for the life of the process, so
// that a handler still running on another thread while the watcher is uninstalled never writes
// into a closed (or reused) descriptor.
struct SelfPipe {
    int read = -1;
    int write = -1;
};
std::atomic<int> handlerWriteFd{-1}; // what the handler writes to; -1 while not installed
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free atomic");

struct Watcher {
    std::mutex mutex;
    std::thread thread;
    SelfPipe pipe;
    std::function<void(int)> handler;
    std::atomic<int> received{0};
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
};

Watcher& watcher()
{
    static Watcher w;
    return w;
}

std::once_flag atexitOnce;

void lastResort()
{
    shutdownUsb();
}

// Only async-signal-safe work: one non-blocking write, errno kept.
extern "C" void onTerminationSignal(int sig)
{
    const int saved = errno;
    const int fd = handlerWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(sig);
        [[maybe_unused]] const auto r = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void watch(Watcher& w)
{
    pollfd fds[1] = {{w.pipe.read, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        unsigned char byte = 0;
        const auto n = ::read(w.pipe.read, &byte, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n != 1 || byte == 0)
            return;
        const int sig = byte;
        const int count = ++w.received;
        if (w.handler && count == 1) {
            // The application ends its event loop; its explicit shutdown follows.
            w.handler(sig);
            continue;
        }
        shutdownUsb();
        ::_exit(128 + sig);
    }
}

} // namespace

void shutdownUsb()
{
    static std::mutex once;
    std::lock_guard lock(once);
    UsbStack::instance().closeAll(std::chrono::milliseconds(2000));
    DeviceSetup::instance().restoreDetachedDrivers();
}

void installShutdownSignals(std::function<void(int)> handler)
{
    Watcher& w = watcher();
    std::lock_guard lock(w.mutex);
    if (w.thread.joinable())
        return;
    // Made now, so that the exit handler below runs before they are destroyed.
    UsbStack::instance();
    DeviceSetup::instance();
    std::call_once(atexitOnce, [] { std::atexit(lastResort); });
    if (w.pipe.read < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        w.pipe = {fds[0], fds[1]};
    }
    // Drop what an earlier installation left unread.
    unsigned char stale[64];
    while (::read(w.pipe.read, stale, sizeof stale) > 0) {}
    w.handler = std::move(handler);
    w.received = 0;
    w.thread = std::thread([&w] { watch(w); });
    handlerWriteFd.store(w.pipe.write);
    // A handler, not a blocked signal mask: the mask would be inherited by every process this one
    // starts (a browser, a further instance), which then could not be ended by these signals.
    struct sigaction action {};
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &w.previousInt);
    ::sigaction(SIGTERM, &action, &w.previousTerm);
}

void uninstallShutdownSignals()
{
    Watcher& w = watcher();
    std::lock_guard lock(w.mutex);
    if (!w.thread.joinable())
        return;
    ::sigaction(SIGINT, &w.previousInt, nullptr);
    ::sigaction(SIGTERM, &w.previousTerm, nullptr);
    handlerWriteFd.store(-1);
    const unsigned char stop = 0;
    while (::write(w.pipe.write, &stop, 1) < 0 && errno == EINTR) {}
    w.thread.join();
    w.handler = nullptr;
}

} // namespace valkyn::usb
