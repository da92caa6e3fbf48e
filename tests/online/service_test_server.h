#pragma once
// An HTTP server on 127.0.0.1 inside the test process, standing in for the online service, and a
// temporary folder. The loopback guard of the client is on for the whole test program, so nothing
// in these tests can reach another host.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace valkyn::test {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;
    std::string contentType;
    std::vector<httplib::MultipartFormData> files;
};

class ServiceTestServer {
public:
    ServiceTestServer()
    {
        // Every request is counted before it is routed (its body is not read yet at that point),
        // so a test sees it once its answer is in, whatever its path.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex_);
            hits_.push_back(req.method + " " + req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.set_keep_alive_max_count(1);
    }

    ~ServiceTestServer()
    {
        stopping_.store(true);
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    httplib::Server& http() { return server_; }

    // A POST or GET handler that records the whole request before it answers.
    void onPost(const std::string& path, httplib::Server::Handler handler)
    {
        server_.Post(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
            record(req);
            handler(req, res);
        });
    }
    void onGet(const std::string& path, httplib::Server::Handler handler)
    {
        server_.Get(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
            record(req);
            handler(req, res);
        });
    }

    // Binds a free port and serves on a thread; call after the handlers are set.
    void start()
    {
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(server_.is_running());
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string base() const { return origin() + "/prod-api"; }

    // The requests that reached an onPost/onGet handler, with their bodies.
    std::vector<SeenRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Every request that arrived, as "METHOD /path".
    std::vector<std::string> hits() const
    {
        std::lock_guard lock(mutex_);
        return hits_;
    }

    // For handlers that hold an answer back: true once the test is ending.
    bool stopping() const { return stopping_.load(); }

    // Waits (up to the deadline) until the test ends; used by answers that stall.
    void holdUntilStopping(std::chrono::milliseconds deadline) const
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!stopping() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    void record(const httplib::Request& req)
    {
        SeenRequest seen{req.method, req.path, req.body, req.get_header_value("Content-Type"), {}};
        for (const auto& [name, file] : req.files)
            seen.files.push_back(file);
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    std::vector<std::string> hits_;
};

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "valkyn-online-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        return names;
    }

private:
    std::filesystem::path path_;
};

} // namespace valkyn::test
