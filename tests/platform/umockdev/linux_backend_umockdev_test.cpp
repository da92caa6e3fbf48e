// The linux backend (libusb + sysfs + udev) against umockdev: sysfs, uevents and the usbfs device
// nodes are emulated; a small ioctl handler per device node plays the device (URB submit/reap,
// control requests, stalls, kernel-driver disconnect/connect). Run under umockdev-wrapper.
// The cases every backend passes alike run here too (backend_contract_test.cpp), on this bus.
#include "../backend_contract.h"
#include "../usb_test_support.h"
#include "platform/sys/last_error.h"
#include "platform/usb/device_monitor.h"
#include "platform/usb/device_setup.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/linux_backend.h"
#include "platform/usb/usb_stack.h"
#include "platform/usb/usb_text.h"

#include <gtest/gtest.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace valkyn::usb::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Writes each byte as two lower-case hex digits, high half first, which is how the "H:" lines of
// the records below take binary data. For example, {0x12, 0xAB} gives "12ab", and an empty vector
// gives an empty string.
std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// `a` is taken by value, so the caller's vector is left unchanged. The result is `a` followed by
// `b`, as when a configuration descriptor is put after a device descriptor.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One emulated device behind a usbfs node.
class MockDevice {
public:
    // handler_ is a umockdev ioctl handler. onIoctl is connected after the default handlers with
    // this device as its data, so every ioctl on the node the handler is attached to reaches
    // handle(). interfaceDir is the sysfs path of the interfaces up to the interface number;
    // drivers maps an interface number to the name its driver link points at.
    MockDevice(std::string interfaceDir, std::map<int, std::string> drivers)
        : interfaceDir_(std::move(interfaceDir)), drivers_(std::move(drivers))
    {
        handler_ = umockdev_ioctl_base_new();
        g_signal_connect_after(handler_, "handle-ioctl", G_CALLBACK(&MockDevice::onIoctl), this);
    }
    // Drops the reference held for each URB that was never reaped, whether still pending or
    // already ended, and then the handler itself.
    ~MockDevice()
    {
        for (auto* d : flying_)
            umockdev_ioctl_data_unref(d);
        for (auto* d : completed_)
            umockdev_ioctl_data_unref(d);
        g_object_unref(handler_);
    }
    UMockdevIoctlBase* handler() const { return handler_; }
    // IN URBs waiting on the loopback.
    std::size_t pendingIns()
    {
        // Every accessor takes the same mutex as handle(), so it never reads a queue that an ioctl
        // is halfway through changing.
        std::lock_guard lock(mutex);
        return pendingIn_.size();
    }
    // URBs submitted and not yet reaped (pending at the device or ended and waiting to be reaped).
    std::size_t unreaped()
    {
        std::lock_guard lock(mutex);
        // A trickle URB on 0x83 stays in flying_ until it is discarded or unplugged, and so does a
        // URB sent to an endpoint that handle() has no branch for; both kinds count here.
        return flying_.size() + completed_.size();
    }
    // While held, ended URBs wait to be reaped (as when the host's event thread runs late).
    void holdReaps(bool on)
    {
        std::lock_guard lock(mutex);
        // While set, every reap answers EAGAIN even with URBs ended. Clearing it lets the next
        // reaps take them in the order they ended.
        holdReaps_ = on;
    }
    // While on, URBs of the endpoint that were discarded wait to be reaped; the others are reaped.
    void holdDiscarded(std::uint8_t address, bool on)
    {
        std::lock_guard lock(mutex);
        // Only one endpoint can be held at a time, and switching any endpoint off clears the hold.
        // Address 0 stands for none, so endpoint 0 itself can never be held.
        holdDiscarded_ = on ? address : 0;
    }
    // At most this many bytes wait on the loopback (0: no bound); a write that finds no room waits
    // at the device until reads make it. And the writes waiting so.
    void limitLoopback(std::size_t bytes)
    {
        std::lock_guard lock(mutex);
        loopCapacity_ = bytes;
        // Called at once so that writes already waiting move into the loop if the new bound (or 0,
        // meaning no bound) leaves them room.
        feedLoopback();
    }
    std::size_t pendingOuts()
    {
        std::lock_guard lock(mutex);
        return pendingOut_.size();
    }
    // Bytes that ended IN URBs brought and that wait to be reaped.
    std::size_t unreapedInBytes()
    {
        std::lock_guard lock(mutex);
        // Counts only IN URBs (bit 0x80 of the address) that ended with status 0. Discarded
        // (-ENOENT), stalled (-EPIPE) and removed (-ESHUTDOWN) URBs do not count.
        std::size_t n = 0;
        for (auto* d : completed_)
            if (const auto* urb = reinterpret_cast<usbdevfs_urb*>(d->data); (urb->endpoint & 0x80) && urb->status == 0)
                n += static_cast<std::size_t>(urb->actual_length);
        return n;
    }
    // The device goes, as the kernel sees it: what is in flight ends with ESHUTDOWN, and once that
    // has been reaped every request of the node fails with ENODEV.
    void unplug()
    {
        std::lock_guard lock(mutex);
        // gone_ is set first, so handle() refuses every later request with ENODEV. Reaps are the
        // exception, while completed_ still holds URBs.
        gone_ = true;
        pendingIn_.clear();
        pendingOut_.clear();
        // complete() erases the front entry from flying_, which is what ends this loop. Each URB
        // keeps the bytes it had moved as actual_length; for example, a 512-byte trickle URB on
        // 0x83 ends with 100 bytes and -ESHUTDOWN.
        while (!flying_.empty())
            complete(flying_.front(), -ESHUTDOWN,
                     reinterpret_cast<usbdevfs_urb*>(flying_.front()->data)->actual_length);
    }
    // A stalled endpoint fails its URBs until its halt is cleared.
    void stall(std::uint8_t address)
    {
        std::lock_guard lock(mutex);
        // Every later URB to this address, control ones included, fails at once with -EPIPE until
        // a CLEAR_HALT ioctl removes the address again.
        stalled_.insert(address);
    }
    bool stalled(std::uint8_t address)
    {
        std::lock_guard lock(mutex);
        return stalled_.count(address) != 0;
    }
    // A device that takes what is written to 0x01 steadily (the consumer calls take() on its
    // clock) instead of looping it back, and one that makes bytes for 0x82 steadily (give()).
    void steadyOut(bool on)
    {
        std::lock_guard lock(mutex);
        steadyOut_ = on;
    }
    void take(std::size_t bytes)
    {
        std::lock_guard lock(mutex);
        // fill() counts the bytes down through the waiting writes, and whatever no waiting write
        // takes is dropped. For example, take(2560) with a single 4096-byte write waiting leaves
        // it at 2560 of 4096; the next tick ends it with 1536 and drops the remaining 1024.
        fill(pendingSteady_, bytes);
    }
    void give(std::size_t bytes)
    {
        std::lock_guard lock(mutex);
        // made_ carries whatever no URB took over to the next give. For example, give(100) with no
        // URB waiting leaves made_ at 100; a later give(512) with one 512-byte URB waiting ends
        // that URB and leaves 100. A URB submitted to 0x82 is only filled on the next give, never
        // at submission.
        made_ += bytes;
        fill(pendingStream_, made_);
    }
    bool driverBound(int interfaceNumber) const
    {
        // Looks for the sysfs driver link that an interface record's "L:" line creates and that
        // setDriverLink() removes or recreates. A missing interface directory also gives false.
        return fs::is_symlink(fs::path(interfaceDir_ + std::to_string(interfaceNumber)) / "driver");
    }

    // String descriptors by index, used by control(). Index 0 is answered with the language table,
    // and an index missing from this map stalls the request.
    std::map<std::uint8_t, std::u16string> strings;
    std::mutex mutex;
    // Raised by CLAIMINTERFACE and by the kernel-driver DISCONNECT and CONNECT requests. They are
    // never reset, so a test compares them with the values it read before acting.
    int claims = 0, disconnects = 0, connects = 0;
    // The number of bytes each 0x83 URB receives when it is submitted, capped at the URB's length.
    std::size_t trickleBytes = 100;

private:
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        // Trampoline for the GLib signal: self is the MockDevice given at connection time, and
        // returning TRUE marks the ioctl as handled.
        return static_cast<MockDevice*>(self)->handle(client);
    }

    void complete(UMockdevIoctlData* urbData, int status, int actual)
    {
        // The caller holds mutex. The URB moves, together with the reference taken at submission,
        // from flying_ to the back of completed_, so reaps hand URBs out in the order they ended.
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        urb->status = status;
        urb->actual_length = actual;
        flying_.erase(std::remove(flying_.begin(), flying_.end(), urbData), flying_.end());
        completed_.push_back(urbData);
    }

    bool loopHasRoom(std::size_t bytes) const
    {
        // An empty loop always accepts a write of any size, so a write larger than the bound
        // cannot wait for ever. With a bound of 1024 and 600 bytes waiting, a 512-byte write waits
        // (600 + 512 = 1112 > 1024); once reads empty the loop, it goes in.
        return loopCapacity_ == 0 || loop_.empty() || loop_.size() + bytes <= loopCapacity_;
    }
    void takeOut(UMockdevIoctlData* d)
    {
        // The whole buffer is appended to the loop and the write ends with its full length; a
        // write is never taken in part.
        auto* urb = reinterpret_cast<usbdevfs_urb*>(d->data);
        const auto* b = static_cast<const std::uint8_t*>(urb->buffer);
        loop_.insert(loop_.end(), b, b + urb->buffer_length);
        complete(d, 0, urb->buffer_length);
    }
    // Moves up to `bytes` through the waiting URBs in order, ending each one that is full.
    void fill(std::deque<UMockdevIoctlData*>& pending, std::size_t& bytes)
    {
        // A URB that is not filled keeps its count in actual_length and stays at the front for the
        // next call. For example, 700 bytes and two 512-byte URBs end the first with 512, leave
        // the second at 188, and bring bytes down to 0.
        while (bytes > 0 && !pending.empty()) {
            UMockdevIoctlData* d = pending.front();
            auto* urb = reinterpret_cast<usbdevfs_urb*>(d->data);
            const std::size_t n = std::min<std::size_t>(bytes, urb->buffer_length - urb->actual_length);
            urb->actual_length += static_cast<int>(n);
            bytes -= n;
            if (urb->actual_length == urb->buffer_length) {
                pending.pop_front();
                complete(d, 0, urb->actual_length);
            }
        }
    }

    void feedLoopback()
    {
        // Alternates between two steps. First, writes move in while there is room, strictly in
        // order because only the front write is checked. Then the oldest IN URB takes up to its
        // length of what is looped and ends at once, short if less is there. That read frees room,
        // so the cycle repeats until no IN URB waits or nothing is looped. For example, 700 looped
        // bytes and a 512-byte IN URB leave 188 bytes for the next IN URB.
        for (;;) {
            while (!pendingOut_.empty() &&
                   loopHasRoom(static_cast<std::size_t>(
                       reinterpret_cast<usbdevfs_urb*>(pendingOut_.front()->data)->buffer_length))) {
                takeOut(pendingOut_.front());
                pendingOut_.pop_front();
            }
            if (pendingIn_.empty() || loop_.empty())
                return;
            UMockdevIoctlData* d = pendingIn_.front();
            pendingIn_.pop_front();
            auto* urb = reinterpret_cast<usbdevfs_urb*>(d->data);
            const std::size_t n = std::min<std::size_t>(urb->buffer_length, loop_.size());
            std::copy_n(loop_.begin(), n, static_cast<std::uint8_t*>(urb->buffer));
            loop_.erase(loop_.begin(), loop_.begin() + static_cast<std::ptrdiff_t>(n));
            complete(d, 0, static_cast<int>(n));
        }
    }

    void control(UMockdevIoctlData* d)
    {
        // The setup packet is the first 8 bytes of the URB buffer, and the data phase follows at
        // offset 8 in both directions.
        auto* urb = reinterpret_cast<usbdevfs_urb*>(d->data);
        auto* buf = static_cast<std::uint8_t*>(urb->buffer);
        const SetupPacket s = SetupPacket::fromBytes(buf);
        std::vector<std::uint8_t> answer;
        bool stall = false;
        // A device-to-host standard request 6 with descriptor type 3 in the high byte of wValue
        // asks for a string descriptor, whose index is in the low byte.
        if (s.bmRequestType == 0x80 && s.bRequest == 6 && (s.wValue >> 8) == 3) {
            const std::uint8_t index = s.wValue & 0xFF;
            if (index == 0) {
                const std::uint16_t en = 0x0409;
                answer = makeLanguageTable(std::span<const std::uint16_t>(&en, 1));
            } else if (auto it = strings.find(index); it != strings.end()) {
                answer = makeStringDescriptor(it->second);
            } else {
                stall = true;
            }
        } else if ((s.bmRequestType & 0x7F) == 0x40 && s.bRequest == 1) {
            if (s.isIn())
                answer = vendorStore_;
            else
                vendorStore_.assign(buf + 8, buf + 8 + s.wLength);
        } else {
            stall = true;
        }
        // A stalled request ends with -EPIPE and no bytes. An IN answer is cut to wLength (a
        // 30-byte answer asked for with wLength 8 copies 8 bytes), while an OUT reports all of
        // wLength as moved.
        if (stall)
            return complete(d, -EPIPE, 0);
        const std::size_t n = s.isIn() ? std::min<std::size_t>(answer.size(), s.wLength) : s.wLength;
        if (s.isIn())
            std::copy_n(answer.begin(), n, buf + 8);
        complete(d, 0, static_cast<int>(n));
    }

    void setDriverLink(int interfaceNumber, bool present)
    {
        // Errors go into ec and are ignored, so removing a link that is absent, or creating one
        // that already exists, never throws. The link target is relative, like the "L: driver"
        // line written by interfaceRecord.
        const fs::path link = fs::path(interfaceDir_ + std::to_string(interfaceNumber)) / "driver";
        std::error_code ec;
        fs::remove(link, ec);
        if (present)
            fs::create_directory_symlink("../../../../bus/usb/drivers/" + drivers_[interfaceNumber], link, ec);
    }

    gboolean handle(UMockdevIoctlClient* client)
    {
        // The mutex is held for the whole request, so the queues are never seen or left half
        // changed.
        std::lock_guard lock(mutex);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
        // Once the device is gone, only reaps get through, and only while ended URBs remain. The
        // host can therefore collect every URB the unplug ended, after which reaps get ENODEV too.
        if (gone_ && !(reap && !completed_.empty())) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // The host's pointer argument is resolved to a 4-byte buffer, and the capability bits
            // are written there.
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            umockdev_ioctl_data_unref(d);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
            ++claims;
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_CLEAR_HALT: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            // The argument is the endpoint address as an unsigned int, cut to 8 bits.
            stalled_.erase(static_cast<std::uint8_t>(*reinterpret_cast<unsigned int*>(d->data)));
            umockdev_ioctl_data_unref(d);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        // These succeed without changing anything: a reset clears no stall and drops no looped
        // bytes.
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_RESET:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION: umockdev_ioctl_client_complete(client, 0, 0); return TRUE;
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
            auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
            // An interface counts as bound only when it has a driver name in drivers_ and its
            // driver link exists. Otherwise the request fails with ENODATA, which reports that no
            // driver serves the interface.
            const bool bound =
                drivers_.count(static_cast<int>(g->interface)) && driverBound(static_cast<int>(g->interface));
            if (bound)
                std::snprintf(g->driver, sizeof g->driver, "%s", drivers_[static_cast<int>(g->interface)].c_str());
            umockdev_ioctl_data_unref(d);
            umockdev_ioctl_client_complete(client, bound ? 0 : -1, bound ? 0 : ENODATA);
            return TRUE;
        }
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
            const auto* c = reinterpret_cast<usbdevfs_ioctl*>(d->data);
            // ifno and the inner code are copied out before the data is released. Inner codes
            // other than DISCONNECT and CONNECT succeed without effect.
            const int ifno = c->ifno;
            const auto code = static_cast<unsigned long>(c->ioctl_code);
            umockdev_ioctl_data_unref(d);
            if (code == USBDEVFS_DISCONNECT) {
                ++disconnects;
                setDriverLink(ifno, false);
            } else if (code == USBDEVFS_CONNECT) {
                ++connects;
                setDriverLink(ifno, true);
            }
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_SUBMITURB: {
            UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
            // The reference from resolving stays with the URB through complete() until a reap
            // releases it.
            flying_.push_back(urbData); // our reference
            // The stall check comes before any routing, so a stalled address fails every URB sent
            // to it.
            if (stalled_.count(urb->endpoint)) {
                complete(urbData, -EPIPE, 0);
            } else if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
                control(urbData);
            } else if (urb->endpoint == 0x01 && steadyOut_) {
                pendingSteady_.push_back(urbData);
            } else if (urb->endpoint == 0x82) {
                pendingStream_.push_back(urbData);
            } else if (urb->endpoint == 0x01) {
                // A write goes straight into the loop only if no earlier write is waiting, so a
                // small write can never overtake a larger one that is waiting for room.
                if (pendingOut_.empty() && loopHasRoom(static_cast<std::size_t>(urb->buffer_length)))
                    takeOut(urbData);
                else
                    pendingOut_.push_back(urbData);
                feedLoopback();
            } else if (urb->endpoint == 0x81) {
                // IN URBs wait in the order they were submitted, and the oldest one takes looped
                // bytes first.
                pendingIn_.push_back(urbData);
                feedLoopback();
            } else if (urb->endpoint == 0x83) {
                // A few bytes arrive, then the device goes quiet: only a time-out ends the URB.
                const std::size_t n = std::min<std::size_t>(trickleBytes, urb->buffer_length);
                for (std::size_t i = 0; i < n; ++i)
                    static_cast<std::uint8_t*>(urb->buffer)[i] = static_cast<std::uint8_t>(0xA0 + i);
                // The URB does not end here. It stays in flying_ until a discard ends it with
                // -ENOENT and these bytes, e.g. 100 bytes 0xA0, 0xA1, ... in a 512-byte URB.
                urb->actual_length = static_cast<int>(n);
            }
            // The submission itself always succeeds. A URB to an endpoint that no branch takes
            // stays in flying_ until it is discarded or unplugged.
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            // The argument is the URB's address in the host process, which is matched against the
            // client address each resolved URB keeps.
            const auto addr = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
            auto it = std::find_if(flying_.begin(), flying_.end(),
                                   [&](UMockdevIoctlData* d) { return d->client_addr == addr; });
            // A URB that has already ended, or was never submitted, is not in flying_, so the
            // discard fails with EINVAL. An ended URB is then reaped with its own status and data.
            if (it == flying_.end()) {
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            UMockdevIoctlData* d = *it;
            // The URB is taken out of whichever waiting queue holds it and ends with -ENOENT,
            // keeping any bytes it had already moved (for example a half-filled 0x82 URB).
            pendingIn_.erase(std::remove(pendingIn_.begin(), pendingIn_.end(), d), pendingIn_.end());
            pendingOut_.erase(std::remove(pendingOut_.begin(), pendingOut_.end(), d), pendingOut_.end());
            pendingSteady_.erase(std::remove(pendingSteady_.begin(), pendingSteady_.end(), d), pendingSteady_.end());
            pendingStream_.erase(std::remove(pendingStream_.begin(), pendingStream_.end(), d), pendingStream_.end());
            complete(d, -ENOENT, reinterpret_cast<usbdevfs_urb*>(d->data)->actual_length);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // Picks the first ended URB that is not a discarded one of the held endpoint, so URBs
            // held back this way let later URBs of any endpoint be reaped past them.
            const auto reapable = std::find_if(completed_.begin(), completed_.end(), [&](UMockdevIoctlData* d) {
                const auto* urb = reinterpret_cast<usbdevfs_urb*>(d->data);
                return !(holdDiscarded_ && urb->endpoint == holdDiscarded_ && urb->status == -ENOENT);
            });
            // Both reap requests answer EAGAIN at once instead of blocking, whether nothing is
            // reapable or holdReaps_ is set.
            if (reapable == completed_.end() || holdReaps_) {
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
                return TRUE;
            }
            UMockdevIoctlData* urbData = *reapable;
            completed_.erase(reapable);
            // The host's pointer is set to the URB's address as the host knows it, and then the
            // reference taken at submission is dropped.
            UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
            umockdev_ioctl_data_set_ptr(ptr, 0, urbData);
            umockdev_ioctl_data_unref(ptr);
            umockdev_ioctl_data_unref(urbData);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        // Any request the device does not know fails with ENOTTY.
        default: umockdev_ioctl_client_complete(client, -1, ENOTTY); return TRUE;
        }
    }

    UMockdevIoctlBase* handler_ = nullptr;
    std::string interfaceDir_; // sysfs path of the device's interfaces without the number
    std::map<int, std::string> drivers_;
    // Every submitted URB that has not ended, whether it sits in a waiting queue, is a trickle
    // URB, or went to an endpoint that no branch takes.
    std::vector<UMockdevIoctlData*> flying_;
    std::deque<UMockdevIoctlData*> pendingIn_;
    std::deque<UMockdevIoctlData*> pendingOut_; // writes waiting for room on the loopback
    // Ended URBs in the order they ended, each waiting for a reap.
    std::deque<UMockdevIoctlData*> completed_;
    // Bytes written to 0x01 that no IN URB on 0x81 has read yet.
    std::deque<std::uint8_t> loop_;
    // The data of the most recent vendor OUT request 1.
    std::vector<std::uint8_t> vendorStore_;
    std::set<std::uint8_t> stalled_;
    bool gone_ = false;
    bool holdReaps_ = false;
    std::uint8_t holdDiscarded_ = 0; // endpoint address, 0: none
    std::size_t loopCapacity_ = 0;
    bool steadyOut_ = false;
    std::deque<UMockdevIoctlData*> pendingSteady_; // 0x01 while steady: taken by take()
    std::deque<UMockdevIoctlData*> pendingStream_; // 0x82: filled by give()
    std::size_t made_ = 0;                         // made for 0x82 and not yet handed over
};

// Builds a umockdev text record for one USB device. "P:" gives its sysfs path. "N:" and DEVNAME
// appear only when node is true, so a device without them has no usbfs file to open. "E:" lines
// are uevent properties. "A:" lines are attributes whose values end in an escaped newline. "H:"
// holds the descriptors in hex. For example, bus 1 and dev 2 give the node name bus/usb/001/002.
std::string deviceRecord(const std::string& path, int bus, int dev, bool node, const std::string& speed,
                         const std::vector<std::uint8_t>& descriptors, const std::map<std::string, std::string>& texts)
{
    std::string s = "P: " + path + "\n";
    char name[32];
    std::snprintf(name, sizeof name, "bus/usb/%03d/%03d", bus, dev);
    if (node)
        s += std::string("N: ") + name + "\n";
    s += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    s += "E: BUSNUM=" + std::to_string(bus) + "\nE: DEVNUM=" + std::to_string(dev) + "\n";
    if (node)
        s += std::string("E: DEVNAME=/dev/") + name + "\n";
    s += "A: busnum=" + std::to_string(bus) + "\\n\n";
    s += "A: devnum=" + std::to_string(dev) + "\\n\n";
    s += "A: speed=" + speed + "\\n\n";
    s += "A: bConfigurationValue=1\\n\n";
    for (const auto& [k, v] : texts)
        s += "A: " + k + "=" + v + "\\n\n";
    s += "H: descriptors=" + hex(descriptors) + "\n";
    return s;
}

// Builds an interface record: its number as two hex digits (1 gives "01"), class ff and alternate
// setting 0 for every interface, an "interface" text when one is given, and a driver link only for
// a non-empty driver name.
std::string interfaceRecord(const std::string& path, int number, const std::string& driver,
                            const std::string& text = {})
{
    char num[8];
    std::snprintf(num, sizeof num, "%02x", number);
    std::string s = "P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    s += std::string("A: bInterfaceNumber=") + num + "\\n\n";
    s +=
        "A: bAlternateSetting=00\\n\nA: bInterfaceClass=ff\\n\nA: bInterfaceSubClass=00\\n\nA: bInterfaceProtocol=00\\n\n";
    if (!text.empty())
        s += "A: interface=" + text + "\\n\n";
    if (!driver.empty())
        s += "L: driver=../../../../bus/usb/drivers/" + driver + "\n";
    return s;
}

// The emulated kernel with its devices, made once for the whole program; the tests put the
// backend over it behind the USB stack.
UMockdevTestbed* testbed = nullptr;
// The testbed's sysfs root, from which the MockDevices locate their interfaces' driver links.
// testbed above it is made in MockBus::SetUp and cleared in its TearDown.
std::string sysDir;
// Device 1-1 on node 001/002: the loopback, with strings at indices 1 to 3 and no kernel driver on
// any interface.
std::unique_ptr<MockDevice> loop;
// Device 1-2 on node 001/003: the composite, whose interface 0 is served by mockserial while
// interface 1 is free.
std::unique_ptr<MockDevice> composite;
// One LinuxBackend over "/sys", which umockdev-wrapper redirects into the testbed; every test of
// the program shares it.
std::shared_ptr<LinuxBackend> backend;

class MockBus : public ::testing::Environment {
public:
    // Runs once before any test, and the umockdev_in_mock_environment check fails the run when
    // umockdev-wrapper is missing. The records describe the root hub usb1, the loopback 1-1 with
    // four bulk endpoints, the composite 1-2, a hub 1-3 without a node, and on that hub's port 2 a
    // device at speed 5000 that also has no node.
    void SetUp() override
    {
        testbed = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run this test under umockdev-wrapper";
        gchar* dir = umockdev_testbed_get_sys_dir(testbed); // the caller's to free
        sysDir = dir;
        g_free(dir);
        using namespace emu;
        loop = std::make_unique<MockDevice>(sysDir + "/devices/usb1/1-1/1-1:1.", std::map<int, std::string>{});
        loop->strings = {{1, u"Tarvo Mock"}, {2, u"KX790 Mock"}, {3, u"MOCK01"}};
        composite = std::make_unique<MockDevice>(sysDir + "/devices/usb1/1-2/1-2:1.",
                                                 std::map<int, std::string>{{0, "mockserial"}});
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed, "/dev/bus/usb/001/002", loop->handler(), nullptr));
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed, "/dev/bus/usb/001/003", composite->handler(), nullptr));

        // A record the testbed cannot parse becomes a test failure carrying umockdev's message; ok
        // is returned as well.
        auto add = [](const std::string& record) {
            GError* error = nullptr;
            const gboolean ok = umockdev_testbed_add_from_string(testbed, record.c_str(), &error);
            if (error)
                ADD_FAILURE() << error->message;
            g_clear_error(&error);
            return ok;
        };
        const auto hubConfig = configDescriptor({{0, 9, {{0x81, TransferType::Interrupt, 4, 12}}}});
        add(deviceRecord("/devices/usb1", 1, 1, true, "480", concat(deviceDescriptor(0x1D6B, 2, 9, 3, 2, 1), hubConfig),
                         {{"product", "EHCI Host Controller"}}));
        add(deviceRecord("/devices/usb1/1-1", 1, 2, true, "480",
                         concat(deviceDescriptor(0xF055, 0x7900, 0xFF, 1, 2, 3),
                                configDescriptor({{0,
                                                   0xFF,
                                                   {{0x01, TransferType::Bulk, 512},
                                                    {0x81, TransferType::Bulk, 512},
                                                    {0x82, TransferType::Bulk, 512},
                                                    {0x83, TransferType::Bulk, 512}}}})),
                         {{"manufacturer", "Tarvo Mock"}, {"product", "KX790 Mock"}, {"serial", "MOCK01"}}));
        add(interfaceRecord("/devices/usb1/1-1/1-1:1.0", 0, ""));
        add(deviceRecord(
            "/devices/usb1/1-2", 1, 3, true, "12",
            concat(deviceDescriptor(0xF055, 0x7901, 0x00, 1, 2, 0),
                   configDescriptor({{0, 0xFF, {{0x84, TransferType::Interrupt, 64, 4}}},
                                     {1, 0xFF, {{0x05, TransferType::Bulk, 64}, {0x85, TransferType::Bulk, 64}}, 4}})),
            {{"manufacturer", "Tarvo Mock"}, {"product", "KX790 Mock Composite"}}));
        add(interfaceRecord("/devices/usb1/1-2/1-2:1.0", 0, "mockserial"));
        add(interfaceRecord("/devices/usb1/1-2/1-2:1.1", 1, "", "Data Function"));
        add(deviceRecord("/devices/usb1/1-3", 1, 4, false, "480",
                         concat(deviceDescriptor(0xF055, 0x0F01, 9, 0, 0, 0), hubConfig), {}));
        add(interfaceRecord("/devices/usb1/1-3/1-3:1.0", 0, "hub"));
        add(deviceRecord("/devices/usb1/1-3/1-3.2", 1, 5, false, "5000",
                         concat(deviceDescriptor(0xF055, 0x7902, 0xFF, 1, 2, 0, 0x0300),
                                configDescriptor({{0, 0xFF, {{0x81, TransferType::Bulk, 1024}}}})),
                         {{"manufacturer", "Tarvo Mock"}, {"product", "KX790 Behind Hub"}}));
        add(interfaceRecord("/devices/usb1/1-3/1-3.2/1-3.2:1.0", 0, ""));

        backend = std::make_shared<LinuxBackend>("/sys");
    }

    void TearDown() override
    {
        // The stack gets a fresh backend before this one is released. Then the MockDevices and
        // their handlers go, and the testbed goes last.
        UsbStack::instance().replaceBackend(EmulatedBus::withDefaultDevices());
        backend.reset();
        loop.reset();
        composite.reset();
        g_clear_object(&testbed);
    }
};

// Registered during static initialization, so gtest sets the bus up before the first test and
// tears it down after the last.
const auto* const kMockBus = ::testing::AddGlobalTestEnvironment(new MockBus);

class LinuxBackendTest : public ::testing::Test {
protected:
    // Installs the shared backend once per suite and has DeviceSetup read the bus again, so each
    // suite starts from the testbed as it stands, whatever a contract case changed.
    static void SetUpTestSuite()
    {
        UsbStack::instance().replaceBackend(backend);
        DeviceSetup::instance().refresh();
    }
    static void TearDownTestSuite() { UsbStack::instance().replaceBackend(EmulatedBus::withDefaultDevices()); }
    DeviceSetup& setup() { return DeviceSetup::instance(); }
};

// The backend cases on this bus: the composite's function 0 is served by a kernel driver.
class MockRig : public BackendRig {
public:
    // Each rig installs the shared backend and rereads the bus. Its destructor first reconnects
    // any kernel driver the case detached, so the composite's function 0 is served again for the
    // next test.
    MockRig()
        : BackendRig("Tarvo Mock", "KX790 Mock", {"USB\\VID_F055&PID_7901&MI_00\\1-2:1.0"}, "1-2:1.0", "mockserial")
    {
        UsbStack::instance().replaceBackend(backend);
        DeviceSetup::instance().refresh();
    }
    ~MockRig() override
    {
        DeviceSetup::instance().restoreDetachedDrivers();
        UsbStack::instance().replaceBackend(EmulatedBus::withDefaultDevices());
    }
    // The rig's device controls act on the loopback. Only kernelDriver looks at the composite,
    // through its interface 0 driver link.
    void stall(std::uint8_t address) override { loop->stall(address); }
    bool stalled(std::uint8_t address) const override { return loop->stalled(address); }
    void holdCancelled(std::uint8_t address, bool on) override { loop->holdDiscarded(address, on); }
    void limitLoopback(std::size_t bytes) override { loop->limitLoopback(bytes); }
    std::size_t pendingWrites() const override { return loop->pendingOuts(); }
    std::string kernelDriver() const override { return composite->driverBound(0) ? servedDriver : ""; }
};

INSTANTIATE_TEST_SUITE_P(Umockdev, BackendContractTest,
                         ::testing::Values(BackendKind{"LinuxBackend", [] { return std::make_unique<MockRig>(); }}),
                         backendName);

TEST_F(LinuxBackendTest, EnumeratesServedDevicesAndFunctionsWithTheirIds)
{
    const auto list = setup().presentInterfaces(kMakerInterfaceClass);
    ASSERT_TRUE(list);
    std::vector<std::string> ids, paths;
    for (const auto& e : *list) {
        ids.push_back(e.instanceId);
        paths.push_back(e.interfacePath);
    }
    // 1-2's function 0 is served by a kernel driver; hubs are never listed.
    EXPECT_EQ(ids, (std::vector<std::string>{kLoopbackId, "USB\\VID_F055&PID_7901&MI_01\\1-2:1.1",
                                             "USB\\VID_F055&PID_7902\\1-3.2"}));
    EXPECT_EQ(paths[0], kLoopbackPath);
    EXPECT_EQ(paths[1], "\\\\?\\USB#VID_F055&PID_7901&MI_01#1-2:1.1#{46DD7EB2-E800-4EE4-B3A0-AC8D97B2FC4D}");

    // Hubs are listed under their own class: the root hub usb1 and the hub 1-3, the second found
    // by its interface path.
    const auto hubs = setup().presentInterfaces(kHubInterfaceClass);
    ASSERT_TRUE(hubs);
    ASSERT_EQ(hubs->size(), 2u);
    EXPECT_EQ((*hubs)[0].instanceId, "USB\\ROOT_HUB\\usb1");
    EXPECT_EQ((*hubs)[1].interfacePath, "\\\\?\\USB#VID_F055&PID_0F01#1-3#{F18A0E88-C30C-11D0-8815-00A0C906BED8}");
}

TEST_F(LinuxBackendTest, PropertiesOfAFunctionAndADeviceBehindAHubAndTheParentWalk)
{
    // The location of 1-3.2 comes from its name and its hub: port 2, and hub 4, the devnum in the
    // record of 1-3. A function has no location of its own, and its description is the "interface"
    // text of its record.
    expectProperties({
        {"USB\\VID_F055&PID_7902\\1-3.2", DeviceProperty::LocationInformation, PropertyStatus::Ok,
         "Port_#0002.Hub_#0004"},
        {"USB\\VID_F055&PID_7901&MI_01\\1-2:1.1", DeviceProperty::LocationInformation, PropertyStatus::NoValue, ""},
        {"USB\\VID_F055&PID_7901&MI_01\\1-2:1.1", DeviceProperty::DeviceDesc, PropertyStatus::Ok, "Data Function"},
        {"USB\\VID_F055&PID_7901&MI_01\\1-2:1.1", DeviceProperty::HardwareId, PropertyStatus::Ok,
         "USB\\VID_F055&PID_7901&REV_0100&MI_01"},
    });
    // Function → composite device → root hub → root.
    auto p = setup().parent({"USB\\VID_F055&PID_7901&MI_01\\1-2:1.1"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->instanceId, "USB\\VID_F055&PID_7901\\1-2");
    p = setup().parent(*p);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->instanceId, "USB\\ROOT_HUB\\usb1");
    // The root hub's parent is the root node of the tree.
    EXPECT_EQ(setup().parent(*p)->instanceId, std::string(kRootNodeId));
    // Children of the root hub in port order.
    auto child = setup().firstChild({"USB\\ROOT_HUB\\usb1"});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->instanceId, kLoopbackId);
    EXPECT_EQ(setup().nextSibling(*child)->instanceId, "USB\\VID_F055&PID_7901\\1-2");
}

// A recording of one device and its interface without the root hub above it (a container, a
// partial sysfs): the device is a root of the tree and is offered, its location from its own port.
TEST_F(LinuxBackendTest, ADeviceWhoseHubIsAbsentIsARootOfTheTree)
{
    using namespace emu;
    // A device on bus 2, with no usb2 record above it.
    GError* error = nullptr;
    const std::string record = deviceRecord("/devices/usb2/2-3", 2, 7, false, "480",
                                            concat(deviceDescriptor(0xF055, 0x7A20, 0xFF, 1, 2, 0),
                                                   configDescriptor({{0, 0xFF, {{0x01, TransferType::Bulk, 512}}}})),
                                            {{"manufacturer", "Tarvo Alone"}, {"product", "KX790 Alone"}}) +
                               "\n" + interfaceRecord("/devices/usb2/2-3/2-3:1.0", 0, "");
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) << (error ? error->message : "");
    const std::string id = "USB\\VID_F055&PID_7A20\\2-3";

    const auto list = setup().presentInterfaces(kMakerInterfaceClass);
    ASSERT_TRUE(list);
    EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const auto& e) { return e.instanceId == id; }));
    std::string value;
    EXPECT_EQ(setup().property({id}, DeviceProperty::LocationInformation, value), PropertyStatus::Ok);
    // Port 3 comes from the name 2-3, and hub 0 because no hub record exists.
    EXPECT_EQ(value, "Port_#0003.Hub_#0000");
    value.clear();
    EXPECT_EQ(setup().property({id}, DeviceProperty::Manufacturer, value), PropertyStatus::Ok);
    EXPECT_EQ(value, "Tarvo Alone");
    const auto parent = setup().parent({id});
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->instanceId, std::string(kRootNodeId));
    // The interface record is removed first and then the device, so later tests never see 2-3.
    umockdev_testbed_remove_device(testbed, "/sys/devices/usb2/2-3/2-3:1.0");
    umockdev_testbed_remove_device(testbed, "/sys/devices/usb2/2-3");
}

TEST_F(LinuxBackendTest, HubRequestsAboutADeviceWhoseNodeCannotBeOpened)
{
    // The texts the kernel read stand in for the string requests.
    auto hub2 = setup().openHub("\\\\?\\USB#VID_F055&PID_0F01#1-3#" + std::string(kHubInterfaceClass));
    ASSERT_TRUE(hub2);
    // Hub 1-3 has no node of its own, and is reached by its interface path. The request buffer
    // holds the header plus room for 255 bytes, and the string text is read from offset 12 of the
    // answer.
    std::vector<std::uint8_t> record(kDescriptorRequestHeader + 255, 0);
    record[0] = 2;
    record[6] = 2;
    record[7] = 3;
    record[8] = 0x09;
    record[9] = 0x04;
    record[10] = 255;
    std::size_t returned = 0;
    ASSERT_TRUE(setup().descriptorFromNodeConnection(*hub2, record, returned));
    EXPECT_EQ(utf16ToUtf8(stringDescriptorText(std::span(record).subspan(12))), "KX790 Behind Hub");
    NodeConnectionInfoExV2 v2;
    // Port 2 of hub 1-3 holds the device whose record gives speed 5000.
    ASSERT_TRUE(setup().connectionInfoExV2(*hub2, 2, kProtocolUsb300, v2));
    EXPECT_EQ(v2.supportedProtocols, kProtocolUsb300);
    EXPECT_TRUE(v2.flags & kFlagOperatingAtSuperSpeedOrHigher);
}

class OpenedDeviceTest : public LinuxBackendTest {
protected:
    // Every test opens the loopback by its interface path with 1 s time-outs. TearDown closes
    // whatever handle the test leaves in handle.
    void SetUp() override
    {
        handle = setup().openInterface(kLoopbackPath);
        ASSERT_NE(handle, kInvalidHandle) << sys::errorText(sys::lastError());
        ASSERT_EQ(KX790SetTimeoutEx(handle, 1000, 1000, 1000, 1000), 1);
    }
    void TearDown() override { setup().closeHandle(handle); }
    Handle handle = kInvalidHandle;
};

TEST_F(OpenedDeviceTest, OpeningClaimsTheInterface)
{
    // claims is never reset, so opens made by earlier tests count too.
    EXPECT_GE(loop->claims, 1);
}

bool eventually(const std::function<bool()>& f)
{
    // Polls at 1 ms steps for up to 10000 tries and then evaluates once more, so a condition that
    // turns true on the last try still counts.
    for (int i = 0; i < 10000 && !f(); ++i)
        std::this_thread::sleep_for(1ms);
    return f();
}

TEST_F(OpenedDeviceTest, BufferedTransfersKeepSeveralUrbsInFlightInOrderAndSwitchOffAndCloseCancelThem)
{
    ASSERT_EQ(KX790SetTimeoutEx(handle, 5000, 5000, 5000, 5000), 1);
    // Returns the kept bytes and the transfers in flight of the upload on endpoint 1.
    auto query = [&] {
        std::uint32_t kept = 0, inFlight = 0;
        KX790QueryBufUploadEx(handle, 1, &kept, &inFlight);
        return std::make_pair(kept, inFlight);
    };
    KX790SetBufUploadEx(handle, 1, 1, 1024);
    // Turning the upload on submits kUploadMaxInFlight IN URBs to 0x81, and they wait on the
    // loopback.
    ASSERT_TRUE(eventually([&] { return loop->pendingIns() == kUploadMaxInFlight; })) << loop->pendingIns();
    EXPECT_EQ(query().second, kUploadMaxInFlight);

    // Queued writes, several URBs at once; the IN URBs take what comes in the order they were submitted.
    KX790SetBufDownload(handle, 1);
    std::vector<std::uint8_t> data(4 * 1024);
    // Each byte depends on its index and on its 256-byte block, so lost, repeated or swapped
    // chunks change the comparison. Index 256 gives (1792 + 1) mod 256 = 1, where index 0 gives 0.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    for (std::size_t at = 0; at < data.size(); at += 1024) {
        std::uint32_t n = 1024;
        ASSERT_EQ(KX790WriteEndP(handle, 1, data.data() + at, &n), 1) << sys::errorText(sys::lastError());
    }
    // Every looped byte is kept by the upload before the first read, so the reads below are served
    // from what was kept.
    ASSERT_TRUE(eventually([&] { return query().first == data.size(); }));
    std::vector<std::uint8_t> back(data.size());
    for (std::size_t at = 0; at < data.size(); at += 1024) {
        std::uint32_t n = 1024;
        ASSERT_EQ(KX790ReadEndP(handle, 1, back.data() + at, &n), 1) << sys::errorText(sys::lastError());
        EXPECT_EQ(n, 1024u);
    }
    EXPECT_EQ(back, data);
    KX790SetBufDownload(handle, 0);

    // Switched off: every URB is discarded at the device.
    KX790SetBufUploadEx(handle, 0, 1, 1024);
    EXPECT_TRUE(eventually([&] { return loop->pendingIns() == 0 && query().second == 0; })) << loop->pendingIns();

    // On again, then the last close: nothing stays behind on the device.
    KX790SetBufUploadEx(handle, 1, 1, 1024);
    ASSERT_TRUE(eventually([&] { return loop->pendingIns() == kUploadMaxInFlight; }));
    // Held as a weak_ptr, so the wait below sees the OpenDevice end as well as the device's queue
    // empty.
    std::weak_ptr<OpenDevice> opened = UsbStack::instance().find(handle);
    setup().closeHandle(handle);
    EXPECT_TRUE(eventually([&] { return loop->pendingIns() == 0 && opened.expired(); })) << loop->pendingIns();
    // Reopened so that TearDown has a handle to close.
    handle = setup().openInterface(kLoopbackPath);
    ASSERT_NE(handle, kInvalidHandle);
}

// A switch-off of the upload and then of the download, or an abort of both, cancels IN transfers
// that have brought their bytes but wait to be reaped (the discard finds them ended), with writes
// still queued: the words come all the same, once, in order, before those written afterwards.
TEST_F(OpenedDeviceTest, ASwitchOffOrAbortThatCancelsTransfersWhoseBytesCameButAreNotReapedLosesNoWord)
{
    struct Case {
        const char* name;
        std::uint32_t size;
        bool switchOff; // else an abort of reads and writes, with buffering left on
    };
    for (const Case c : {Case{"512 B, switch-off", 512, true}, Case{"64 KiB, switch-off", 65536, true},
                         Case{"512 B, abort", 512, false}, Case{"64 KiB, abort", 65536, false}}) {
        SCOPED_TRACE(c.name);
        const std::uint32_t size = c.size;
        // For example, 512 bytes per write hold 128 words. Four writes before the cancel and two
        // after number the words 0 to 767, and the end marker brings the expected count to 769
        // words.
        const std::uint32_t perWrite = size / 4;
        std::uint32_t next = 0;
        auto writeWords = [&] {
            std::vector<std::uint32_t> words(perWrite);
            for (auto& w : words)
                w = next++;
            std::uint32_t n = size;
            ASSERT_EQ(KX790WriteEndP(handle, 1, words.data(), &n), 1) << sys::errorText(sys::lastError());
            ASSERT_EQ(n, size);
        };
        // What the last case cancelled has been reaped.
        ASSERT_TRUE(eventually([&] { return loop->unreaped() == 0; })) << loop->unreaped();
        KX790SetBufUploadEx(handle, 1, 1, size);
        KX790SetBufDownload(handle, 1);
        // With reaps held, every IN URB that gets bytes stays ended and unreaped at the device.
        loop->holdReaps(true);
        // Lets reaps resume when the iteration ends, including an early return from a failed
        // ASSERT.
        const std::unique_ptr<MockDevice, void (*)(MockDevice*)> release(loop.get(),
                                                                        [](MockDevice* d) { d->holdReaps(false); });
        for (int i = 0; i < 4; ++i)
            writeWords();
        // Every word is in an IN transfer that has ended at the device and not yet been reaped.
        ASSERT_TRUE(eventually([&] { return loop->unreapedInBytes() == 4u * size; })) << loop->unreapedInBytes();
        if (c.switchOff) {
            // Discarding URBs that have already ended fails at the device with EINVAL, so these
            // URBs are reaped with their data once the hold ends.
            KX790SetBufUploadEx(handle, 0, 1, size);
            KX790SetBufDownload(handle, 0);
            loop->holdReaps(false);
        } else {
            KX790AbortEndPRead(handle, 1);
            // The abort of the writes waits for the ends of the queued ones, which need the reaps.
            loop->holdReaps(false);
            // They have all ended at the device: none of them is counted as not sent.
            const auto device = UsbStack::instance().find(handle);
            const auto before = device->downloadCounts(1).notSent;
            device->abortWrite(1);
            EXPECT_EQ(device->downloadCounts(1).notSent, before);
        }
        // Two more writes after the cancel: their words must come after every earlier word.
        for (int i = 0; i < 2; ++i)
            writeWords();
        const std::uint32_t end = 0xFFFFFFFF;
        std::uint32_t n = 4;
        ASSERT_EQ(KX790WriteEndP(handle, 1, &end, &n), 1);

        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buf(size);
        // Reads until the end marker closes what has come, at most 1000 reads. A failed read still
        // appends its n, which may be 0.
        for (int reads = 0; reads < 1000; ++reads) {
            n = size;
            KX790ReadEndP(handle, 1, buf.data(), &n);
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            if (got.size() >= 4 && std::memcmp(got.data() + got.size() - 4, &end, 4) == 0)
                break;
        }
        std::vector<std::uint32_t> expected(next + 1);
        for (std::uint32_t i = 0; i < next; ++i)
            expected[i] = i;
        expected[next] = end;
        std::vector<std::uint32_t> words(got.size() / 4);
        std::memcpy(words.data(), got.data(), words.size() * 4);
        EXPECT_EQ(words, expected);
        // Both are switched off, so the next case starts with its own size.
        KX790SetBufUploadEx(handle, 0, 1, size);
        KX790SetBufDownload(handle, 0);
    }
}

// The device goes while submitted transfers wait on an IN endpoint (as a buffered upload keeps
// them) and a direct read waits on another endpoint: every completion comes, each with the
// removal's error, the direct read ends with it too, every URB is reaped, a later submission fails,
// and the session can go. The ASan build checks that nothing is left behind.
TEST_F(LinuxBackendTest, RemovalEndsEverySubmittedTransferAndEveryWait)
{
    // A device of its own: the others stay for the other tests.
    using namespace emu;
    // A device with its own node 001/007 and devnum 7.
    const std::string path = "/devices/usb1/1-5";
    const std::string node = "/dev/bus/usb/001/007";
    auto device = std::make_unique<MockDevice>(sysDir + path + "/1-5:1.", std::map<int, std::string>{});
    GError* error = nullptr;
    ASSERT_TRUE(
        umockdev_testbed_add_from_string(testbed,
                                         (deviceRecord(path, 1, 7, true, "480",
                                                       concat(deviceDescriptor(0xF055, 0x7904, 0xFF, 0, 0, 0),
                                                              configDescriptor({{0,
                                                                                 0xFF,
                                                                                 {{0x01, TransferType::Bulk, 512},
                                                                                  {0x81, TransferType::Bulk, 512},
                                                                                  {0x82, TransferType::Bulk, 512}}}})),
                                                       {}) +
                                          "\n" + interfaceRecord(path + "/1-5:1.0", 0, ""))
                                             .c_str(),
                                         &error));
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed, node.c_str(), device->handler(), nullptr));
    // The add uevent lets the backend learn of the device before it is opened.
    umockdev_testbed_uevent(testbed, ("/sys" + path).c_str(), "add");
    std::unique_ptr<UsbSession> session;
    ASSERT_EQ(backend->open("1-5", {}, session), UsbError::Success);

    constexpr std::size_t kInFlight = 8;
    struct Submitted {
        // Each element gets its own 512-byte buffer, whose address stays fixed in the array while
        // the URB is submitted.
        std::vector<std::uint8_t> data = std::vector<std::uint8_t>(512);
        TransferRequest request;
    };
    std::array<Submitted, kInFlight> submitted;
    std::mutex m;
    std::condition_variable cv;
    std::vector<UsbError> results;
    // Every completion appends to results under m, and the wait below counts the entries.
    for (auto& s : submitted) {
        s.request.endpointAddress = 0x81;
        s.request.buffer = s.data.data();
        s.request.length = s.data.size();
        s.request.timeout = 60s;
        ASSERT_EQ(session->submit(s.request,
                                  [&](UsbError e) {
                                      std::lock_guard lock(m);
                                      results.push_back(e);
                                      cv.notify_all();
                                  }),
                  UsbError::Success);
    }
    // A blocking transfer on 0x82. The mock fills 0x82 only from give(), which is never called
    // here, so the transfer waits until the removal.
    auto direct = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buf(512);
        TransferRequest r;
        r.endpointAddress = 0x82;
        r.buffer = buf.data();
        r.length = buf.size();
        r.timeout = 60s;
        return session->transfer(r);
    });
    // Eight URBs on the loopback queue and nine unreaped, the direct transfer among them.
    ASSERT_TRUE(eventually([&] { return device->pendingIns() == kInFlight && device->unreaped() == kInFlight + 1; }));

    // unplug ends all nine URBs with -ESHUTDOWN before the kernel's removal shows through the
    // uevent and sysfs.
    device->unplug();
    umockdev_testbed_uevent(testbed, ("/sys" + path).c_str(), "remove");
    umockdev_testbed_remove_device(testbed, ("/sys" + path + "/1-5:1.0").c_str());
    umockdev_testbed_remove_device(testbed, ("/sys" + path).c_str());

    bool allCame = false;
    {
        std::unique_lock lock(m);
        // The bound only guards against a completion that never comes.
        allCame = cv.wait_for(lock, 30s, [&] { return results.size() == kInFlight; });
        EXPECT_TRUE(allCame) << results.size() << " of " << kInFlight << " completions came";
        EXPECT_EQ(results, std::vector<UsbError>(results.size(), UsbError::NoDevice));
    }
    ASSERT_EQ(direct.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(direct.get(), UsbError::NoDevice);
    // Reaps get past the gone device while ended URBs remain, so all nine can be collected.
    EXPECT_TRUE(eventually([&] { return device->unreaped() == 0; })) << device->unreaped();
    EXPECT_FALSE(session->attached());
    Submitted late;
    late.request.endpointAddress = 0x81;
    late.request.buffer = late.data.data();
    late.request.length = late.data.size();
    EXPECT_NE(session->submit(late.request, [](UsbError) { ADD_FAILURE() << "a refused submission completed"; }),
              UsbError::Success);
    if (allCame)
        session.reset();
    else
        (void)session.release(); // its destruction would wait for the missing completions for ever
    // Detached here, while device still exists, because device is destroyed at the end of the
    // test.
    umockdev_testbed_detach_ioctl(testbed, node.c_str(), nullptr);
}

// Buffered transfers against devices that take (or make) data steadily, a chunk every 5 ms, as
// libusb times them: a queued write or a buffered read fails by its time-out only where the same
// call made directly would have, never here. What is queued or in flight covers far more than
// the device moves within one time-out.
TEST_F(OpenedDeviceTest, SteadyDevicesTakeAndGiveBufferedTransfersAsDirectOnes)
{
    struct Steady {
        double megabytesPerSecond;
        std::size_t chunk; // per 5 ms, whole packets
    };
    static constexpr auto kTick = 5ms;
    constexpr int kCalls = 60; // each of two chunks: about 10 ms
    // Runs `step` with a chunk on the device's clock until destroyed.
    class Pacer {
    public:
        // stop_ is declared before thread_, so it is initialized before the thread first reads it.
        // Advancing an absolute deadline by kTick keeps one late tick from shifting those after
        // it.
        explicit Pacer(std::function<void()> step) : thread_([this, step = std::move(step)] {
              for (auto next = std::chrono::steady_clock::now(); !stop_; next += kTick) {
                  std::this_thread::sleep_until(next); // the device's own pace, not a wait for a state
                  step();
              }
          })
        {}
        // Stops and joins, so once a Pacer's scope ends its step never runs again.
        ~Pacer()
        {
            stop_ = true;
            thread_.join();
        }

    private:
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };
    // 0.5 MB/s over 5 ms is 2500 bytes, rounded up to five 512-byte packets, giving 2560. Likewise
    // 1.6 MB/s gives 8000, rounded to 8192, and 8.0 MB/s gives 40000, rounded to 40960.
    for (const Steady steady : {Steady{0.5, 2560}, Steady{1.6, 8192}, Steady{8.0, 40960}}) {
        for (const std::uint32_t timeoutMs : {200u, 500u}) { // room for a busy machine
            for (const bool buffered : {false, true}) {
                SCOPED_TRACE(std::to_string(steady.megabytesPerSecond) + " MB/s, " + std::to_string(timeoutMs) +
                             " ms, " + (buffered ? "buffered" : "direct"));
                ASSERT_EQ(KX790SetTimeoutEx(handle, timeoutMs, timeoutMs, timeoutMs, timeoutMs), 1);
                // Each call moves two chunks, e.g. 5120 bytes at 0.5 MB/s.
                const auto size = static_cast<std::uint32_t>(2 * steady.chunk);
                std::vector<std::uint8_t> buf(size, 0x5A);
                int failedWrites = 0, shortReads = 0;
                {
                    // Writes to 0x01 now wait for the consumer's take() instead of going into the
                    // loop.
                    loop->steadyOut(true);
                    KX790SetBufDownload(handle, buffered ? 1 : 0);
                    Pacer consumer([&] { loop->take(steady.chunk); });
                    for (int i = 0; i < kCalls; ++i) {
                        std::uint32_t n = size;
                        if (KX790WriteEndP(handle, 1, buf.data(), &n) != 1 || n != size)
                            ++failedWrites;
                    }
                    auto device = UsbStack::instance().find(handle);
                    // The consumer is still running at this point, so queued writes can drain
                    // before the counts are checked.
                    EXPECT_TRUE(eventually([&] { return device->downloadCounts(1).inFlight == 0; }));
                    EXPECT_EQ(device->downloadCounts(1).notSent, 0u);
                    KX790SetBufDownload(handle, 0);
                }
                // The consumer stopped when its scope ended, and from here writes loop back again.
                loop->steadyOut(false);
                {
                    // The upload on endpoint 2 (0x82) is buffered or off, with transfers of size
                    // bytes.
                    KX790SetBufUploadEx(handle, buffered ? 1 : 0, 2, size);
                    Pacer source([&] { loop->give(steady.chunk); });
                    for (int i = 0; i < kCalls; ++i) {
                        std::uint32_t n = size;
                        if (KX790ReadEndP(handle, 2, buf.data(), &n) != 1 || n != size)
                            ++shortReads;
                    }
                    KX790SetBufUploadEx(handle, 0, 2, size);
                    test::resetEndpoint(handle, 2, false); // drops what was kept: the next case starts anew
                }
                EXPECT_EQ(failedWrites, 0);
                EXPECT_EQ(shortReads, 0);
            }
        }
    }
}

TEST_F(OpenedDeviceTest, ReadTimeOutKeepsTheBytesThatArrived)
{
    // Endpoint 3 is 0x83, the trickle endpoint.
    ASSERT_EQ(KX790SetTimeoutEx(handle, 100, 100, 100, 100), 1);
    std::vector<std::uint8_t> buf(512, 0);
    std::uint32_t n = 512;
    // The 100 ms time-out discards the URB, which ends with its 100 bytes, and the read counts
    // that as a success.
    ASSERT_EQ(KX790ReadEndP(handle, 3, buf.data(), &n), 1) << sys::errorText(sys::lastError());
    ASSERT_EQ(n, 100u);
    EXPECT_EQ(buf[0], 0xA0);
    EXPECT_EQ(buf[99], static_cast<std::uint8_t>(0xA0 + 99));
}

// Each binding disconnects the kernel driver once; restoring twice connects it once.
TEST_F(LinuxBackendTest, BindingDisconnectsTheDriverOnceAndRestoringTwiceConnectsItOnce)
{
    const DevNode fn{"USB\\VID_F055&PID_7901&MI_00\\1-2:1.0"};
    // Read before acting, since the contract cases move these counters too.
    const int disconnects = composite->disconnects, connects = composite->connects;
    ASSERT_TRUE(setup().setServiceProperty(fn, kGenericServiceName));
    // Disconnecting removes the driver link of interface 0, and the later connect creates it
    // again.
    ASSERT_TRUE(setup().restartDevice(fn)) << sys::errorText(sys::lastError());
    EXPECT_EQ(composite->disconnects, disconnects + 1);
    setup().restoreDetachedDrivers();
    setup().restoreDetachedDrivers();
    EXPECT_EQ(composite->connects, connects + 1);
}

TEST_F(LinuxBackendTest, MalformedDescriptorsFilesAndMissingAttributesAreReadSafely)
{
    using namespace emu;
    const auto dev = deviceDescriptor(0xF055, 0x7A10, 0xFF, 0, 0, 0);
    const auto one = configDescriptor({{0, 0xFF, {{0x81, TransferType::Bulk, 512}}}});
    auto second = configDescriptor({{0, 0xFF, {{0x02, TransferType::Bulk, 64}}}});
    second[5] = 2;         // bConfigurationValue 2
    auto claimsMore = one; // wTotalLength beyond what the kernel kept of it
    claimsMore[2] = static_cast<std::uint8_t>(one.size() + 40);
    auto zeroLength = one;
    zeroLength[9] = 0; // the interface descriptor's bLength
    struct Case {
        const char* name;
        std::vector<std::uint8_t> descriptors;
        bool device;
        // The sizes of the configurations expected to be read, in order; empty when none can be
        // read.
        std::vector<std::size_t> configSizes;
    };
    const Case cases[] = {
        {"empty", {}, false, {}},
        {"truncated device descriptor", std::vector<std::uint8_t>(dev.begin(), dev.begin() + 10), false, {}},
        {"not a device descriptor", concat({18, 2}, std::vector<std::uint8_t>(16, 0)), false, {}},
        {"device descriptor only", dev, true, {}},
        {"truncated configuration", concat(dev, std::vector<std::uint8_t>(one.begin(), one.begin() + 12)), true, {12}},
        {"wTotalLength below 9", concat(dev, {9, 2, 4, 0, 1, 1, 0, 0x80, 50}), true, {}},
        {"configuration header of length 0", concat(dev, {0, 2, 9, 0, 1, 1, 0, 0x80, 50}), true, {}},
        {"two configurations", concat(concat(dev, one), second), true, {one.size(), second.size()}},
        {"first claims more than was kept", concat(concat(dev, claimsMore), second), true, {one.size(), second.size()}},
        {"descriptor of length 0", concat(concat(dev, zeroLength), second), true, {one.size()}},
        {"trailing garbage", concat(concat(dev, one), {0xFF, 0xFF, 0x01}), true, {one.size()}},
    };
    // Each case gets its own port name, from 1-10 upward, so no case meets an earlier case's
    // device.
    int port = 10;
    for (const auto& c : cases) {
        const std::string name = "1-" + std::to_string(port++);
        const std::string path = "/devices/usb1/" + name;
        // No busnum, devnum, speed, bConfigurationValue or strings: only the descriptors.
        const std::string record =
            "P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nH: descriptors=" + hex(c.descriptors) + "\n";
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) << c.name;
        UsbDeviceInfo info;
        const bool read = backend->readDevice(name, info);
        EXPECT_EQ(read, c.device) << c.name;
        if (read) {
            std::vector<std::size_t> sizes;
            for (const auto& config : info.configDescriptors)
                sizes.push_back(config.size());
            EXPECT_EQ(sizes, c.configSizes) << c.name;
            // Without busnum, devnum or bConfigurationValue these stay 0, and no configuration is
            // active.
            EXPECT_EQ(info.busNumber, 0) << c.name;
            EXPECT_EQ(info.activeConfiguration, 0) << c.name;
            EXPECT_TRUE(info.activeConfigDescriptor().empty()) << c.name;
            std::unique_ptr<UsbSession> session;
            // The record has no node, so opening must fail.
            EXPECT_NE(backend->open(name, {}, session), UsbError::Success) << c.name;
        }
        // The facade lists the bus with the odd device on it and does not offer it.
        const auto list = setup().presentInterfaces(kMakerInterfaceClass);
        ASSERT_TRUE(list) << c.name;
        EXPECT_TRUE(std::none_of(list->begin(), list->end(), [&](const auto& e) {
            return e.instanceId.find(name) != std::string::npos;
        })) << c.name;
        // Removed before the next case runs.
        umockdev_testbed_remove_device(testbed, ("/sys" + path).c_str());
    }
}

TEST_F(LinuxBackendTest, ArrivalAndRemovalOfADeviceReachTheMonitor)
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<InterfaceEvent> events;
    // Events are collected under m and announced on cv, so the wait below sees each one whatever
    // thread the callback runs on.
    DeviceMonitor monitor(setup(), [&](const InterfaceEvent& e) {
        std::lock_guard lock(m);
        events.push_back(e);
        cv.notify_all();
    });
    ASSERT_TRUE(monitor.active());
    const std::string path = "/devices/usb1/1-4";
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(
        testbed,
        (deviceRecord(path, 1, 6, false, "480",
                      concat(emu::deviceDescriptor(0xF055, 0x7903, 0xFF, 0, 0, 0),
                             emu::configDescriptor({{0, 0xFF, {{0x81, TransferType::Bulk, 512}}}})),
                      {}) +
         "\n" + interfaceRecord(path + "/1-4:1.0", 0, ""))
            .c_str(),
        &error));
    // Adding the record is not announced by itself; the add uevent is what tells the monitor.
    umockdev_testbed_uevent(testbed, ("/sys" + path).c_str(), "add");
    const std::string expected = "\\\\?\\USB#VID_F055&PID_7903#1-4#{46DD7EB2-E800-4EE4-B3A0-AC8D97B2FC4D}";
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
            return std::any_of(events.begin(), events.end(),
                               [&](const auto& e) { return e.arrived && e.interfacePath == expected; });
        }));
    }
    // The uevent is read while the sysfs folder still exists; the folder goes afterwards.
    umockdev_testbed_uevent(testbed, ("/sys" + path).c_str(), "remove");
    bool removed = false;
    {
        std::unique_lock lock(m);
        removed = cv.wait_for(lock, 10s, [&] {
            return std::any_of(events.begin(), events.end(),
                               [&](const auto& e) { return !e.arrived && e.interfacePath == expected; });
        });
    }
    umockdev_testbed_remove_device(testbed, ("/sys" + path).c_str());
    // Checked only after the folder is removed, so a failed wait still leaves sysfs unchanged for
    // later tests.
    EXPECT_TRUE(removed);
}

} // namespace
} // namespace valkyn::usb::test
