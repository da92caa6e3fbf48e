#pragma once
// Fixtures of the engine and flow tests: an owner window that records reports and log texts and
// waits for them with a deadline, recording display sink and panels, and an emulated device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/engine_ports.h"
#include "engine/log.h"
#include "engine/message_bus.h"
#include "engine/text_utils.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

namespace valkyn::enginetest {

using namespace std::chrono_literals;
inline constexpr auto kDeadline = std::chrono::milliseconds(15000);

struct Message {
    std::uint32_t message;
    std::uint64_t wparam;
    std::int64_t lparam;
    bool operator==(const Message&) const = default;
};

class RecordingPrompt : public UserPrompt {
public:
    void showMessage(const std::u16string& text) override
    {
        std::lock_guard lock(mutex_);
        texts_.push_back(wideToUtf8(text));
    }
    std::vector<std::string> texts() const
    {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// The window that owns an engine; the test thread acts as its user-interface thread.
class RecordingOwner : public MessageReceiver {
public:
    RecordingOwner() : receiver_(this)
    {
        pump();
        clear();
    }
    ~RecordingOwner() override { pump(); }

    ReceiverId id() const { return receiver_.id(); }
    void handleMessage(std::uint32_t m, std::uint64_t w, std::int64_t l) override { messages.push_back({m, w, l}); }

    EngineOwner owner(KX790_HANDLE handle)
    {
        EngineOwner o;
        o.window = id();
        o.prompt = &prompt;
        o.chinese = true;
        o.deviceHandle = [handle] { return handle; };
        return o;
    }

    // Delivers posted messages and drains the log queue (any receiver's texts).
    void pump()
    {
        MessageBus::deliverPending();
        LogQueue::drain([this](const std::string& text) { logs.push_back(text); });
    }
    void clear()
    {
        messages.clear();
        logs.clear();
    }
    // Pumps until the condition holds; false when the deadline passes first.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kDeadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            pump();
            if (condition())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    int count(std::uint32_t message, std::uint64_t w, std::int64_t l) const
    {
        return static_cast<int>(std::count(messages.begin(), messages.end(), Message{message, w, l}));
    }
    bool waitForReport(std::uint32_t message, std::uint64_t w, std::int64_t l, int times = 1)
    {
        return waitFor([&] { return count(message, w, l) >= times; });
    }
    int logCount(const std::string& part) const
    {
        int n = 0;
        for (const auto& t : logs)
            n += t.find(part) != std::string::npos;
        return n;
    }
    bool waitForLog(const std::string& part)
    {
        return waitFor([&] { return logCount(part) > 0; });
    }
    std::string allLogs() const
    {
        std::string s;
        for (const auto& t : logs)
            s += t + "\n";
        return s;
    }

    RecordingPrompt prompt;
    std::vector<Message> messages;
    std::vector<std::string> logs;

private:
    ScopedReceiver receiver_;
};

class RecordingSink : public DisplaySink {
public:
    struct Block {
        std::vector<std::uint8_t> bytes;
        bool received;
    };
    void AppendData(const std::uint8_t* bytes, std::uint32_t length, bool received) override
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back({std::vector<std::uint8_t>(bytes, bytes + length), received});
        total_ += length;
    }
    std::vector<Block> blocks() const
    {
        std::lock_guard lock(mutex_);
        return blocks_;
    }
    std::vector<std::uint8_t> bytes() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::uint8_t> all;
        for (const auto& b : blocks_)
            all.insert(all.end(), b.bytes.begin(), b.bytes.end());
        return all;
    }
    std::uint64_t total() const
    {
        std::lock_guard lock(mutex_);
        return total_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;
    std::uint64_t total_ = 0;
};

class FakeReceivePanel : public ReceivePort {
public:
    bool stopDisplay() const override { return stop.load(); }
    bool realTimeSave() const override
    {
        ++saveLooks;
        return save.load();
    }
    std::u16string realTimeSavePath() const override { return path; }
    DisplaySink* display() override { return &sink; }

    // Change the path only under the reading engine's lock.
    void setPath(std::mutex& engineLock, const std::filesystem::path& p)
    {
        std::lock_guard lock(engineLock);
        path = utf8ToWide(p.string());
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> save{false};
    // How often the engine has looked at the save switch (a test that turns saving on between
    // two blocks waits for the look that belongs to the first).
    mutable std::atomic<int> saveLooks{0};
    std::u16string path;
    RecordingSink sink;
};

class FakeSendPanel : public SendPort {
public:
    bool hexMode() const override { return hex.load(); }
    std::shared_ptr<const std::vector<std::uint8_t>> hexBytes() const override
    {
        return std::make_shared<const std::vector<std::uint8_t>>(bytes);
    }
    std::u16string text() const override { return textValue; }
    int textEncoding() const override { return encoding; }

    std::atomic<bool> hex{true};
    std::vector<std::uint8_t> bytes;
    std::u16string textValue;
    int encoding = 1;
};

class FakeOutWindow : public OutWindowPort {
public:
    bool hexMode() const override { return hex.load(); }
    std::shared_ptr<const std::vector<std::uint8_t>> hexBytes() const override
    {
        return std::make_shared<const std::vector<std::uint8_t>>(bytes);
    }
    std::u16string text() const override { return textValue; }
    int textEncoding() const override { return 1; }
    bool stopDisplay() const override { return stop.load(); }
    DisplaySink* display() override { return &sink; }

    std::atomic<bool> hex{true};
    std::atomic<bool> stop{false};
    std::vector<std::uint8_t> bytes;
    std::u16string textValue;
    RecordingSink sink;
};

// A temporary folder removed with its contents at the end of the test.
class TempDir {
public:
    TempDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "valkyn-engine-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A disk that fills up: the file-size limit of the process makes writes stop part-way (EFBIG), as
// a full disk does (ENOSPC), and raising it again is the disk getting room.
class FillingDisk {
public:
    FillingDisk()
    {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
    }
    ~FillingDisk()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FillingDisk(const FillingDisk&) = delete;
    FillingDisk& operator=(const FillingDisk&) = delete;
    // No file may grow beyond bytes from now on.
    void fullAt(rlim_t bytes)
    {
        rlimit r = saved_;
        r.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    void room() { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_), 0); }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = nullptr;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1)
{
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

// Bytes [from, to) of v.
inline std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to)
{
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

inline void writeFile(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline std::u16string wide(const std::filesystem::path& p)
{
    return utf8ToWide(p.string());
}

// An emulated device "1-1" on a bus of its own: bulk OUT 0x01 / IN 0x81 and OUT 0x02 / IN 0x82 of
// 512 bytes. By default 0x01 loops back to 0x81, 0x02 is a sink and 0x82 has nothing queued (its
// reads time out). Short driver time-outs keep the tests quick.
class EmulatedUsb {
public:
    explicit EmulatedUsb(std::uint32_t timeoutMs = 150)
    {
        using namespace usb;
        bus = std::make_shared<EmulatedBus>();
        UsbStack::instance().replaceBackend(bus);
        EmulatedDeviceSpec s;
        s.sysName = "1-1";
        s.deviceDescriptor = emu::deviceDescriptor(EmulatedBus::kDefaultVendorId, EmulatedBus::kLoopbackProductId);
        s.configDescriptor = emu::configDescriptor({{0,
                                                     0xFF,
                                                     {{0x01, TransferType::Bulk, 512},
                                                      {0x81, TransferType::Bulk, 512},
                                                      {0x02, TransferType::Bulk, 512},
                                                      {0x82, TransferType::Bulk, 512}}}});
        s.strings = {{1, u"Tarvo Emulated"}, {2, u"KX790 Loopback"}, {3, u"EMU0001"}};
        device = bus->plug(std::move(s));
        device->loopback(0x01, 0x81);
        device->sink(0x02);
        handle = open();
        setTimeouts(handle, timeoutMs);
    }
    ~EmulatedUsb()
    {
        usb::UsbStack::instance().close(handle);
        usb::UsbStack::instance().replaceBackend(std::make_shared<usb::EmulatedBus>());
    }
    KX790_HANDLE open()
    {
        usb::UsbError error{};
        const KX790_HANDLE h = usb::UsbStack::instance().open("1-1", {}, error);
        EXPECT_NE(h, usb::kInvalidHandle);
        return h;
    }
    static void setTimeouts(KX790_HANDLE h, std::uint32_t ms) { KX790SetTimeoutEx(h, ms, ms, ms, ms); }

    std::shared_ptr<usb::EmulatedBus> bus;
    std::shared_ptr<usb::EmulatedDevice> device;
    KX790_HANDLE handle = usb::kInvalidHandle;
};

} // namespace valkyn::enginetest
