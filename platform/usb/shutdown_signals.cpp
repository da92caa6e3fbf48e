#include "platform/usb/shutdown_signals.h"

#include "platform/usb/device_setup.h"
#include "platform/usb/usb_stack.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace valkyn::usb {

namespace {

struct Watcher {
    std::mutex mutex;
    std::thread thread;
    int signalFd = -1;
    int stopFd = -1;
    std::function<void(int)> handler;
    std::atomic<int> received{0};
};

Watcher& watcher()
{
    static Watcher w;
    return w;
}

std::once_flag atexitOnce;

void lastResort() { shutdownUsb(); }

void watch(Watcher& w)
{
    pollfd fds[2] = {{w.signalFd, POLLIN, 0}, {w.stopFd, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        signalfd_siginfo info{};
        if (::read(w.signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        const int sig = static_cast<int>(info.ssi_signo);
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
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    w.signalFd = ::signalfd(-1, &mask, SFD_CLOEXEC);
    w.stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (w.signalFd < 0 || w.stopFd < 0) {
        if (w.signalFd >= 0)
            ::close(w.signalFd);
        if (w.stopFd >= 0)
            ::close(w.stopFd);
        w.signalFd = w.stopFd = -1;
        pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
        return;
    }
    w.handler = std::move(handler);
    w.received = 0;
    w.thread = std::thread([&w] { watch(w); });
}

void uninstallShutdownSignals()
{
    Watcher& w = watcher();
    std::lock_guard lock(w.mutex);
    if (!w.thread.joinable())
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(w.stopFd, &one, sizeof one);
    w.thread.join();
    ::close(w.signalFd);
    ::close(w.stopFd);
    w.signalFd = w.stopFd = -1;
    w.handler = nullptr;
}

} // namespace valkyn::usb
