#pragma once
// A thin request layer over libcurl: one easy handle, its header list and its multipart body, all
// released with the request. Only http and https are spoken; certificates are checked.
#include "online/http_result.h"

#include <cstdint>
#include <memory>
#include <string>

namespace valkyn {

class CurlRequest {
public:
    CurlRequest();
    ~CurlRequest();
    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;

    // The absolute address; false (and nothing will be sent) when it is not an http or https
    // address, or, with the loopback guard on, when its host is not a loopback address.
    bool setUrl(const std::string& url);

    // Limit for the whole request (connect, send, receive).
    void setTimeoutMs(long milliseconds);
    void setConnectTimeoutMs(long milliseconds);
    // Aborts when fewer than one byte per second arrives for this many seconds.
    void setStallSeconds(long seconds);
    // Redirects are followed (http and https only, at most a few) only when asked for.
    void setFollowRedirects(bool follow);
    // Aborts as soon as more than this many body bytes arrive; negative: no limit.
    void setMaxBodyBytes(std::int64_t bytes);

    void addHeader(const std::string& line);
    // A POST whose body is this text.
    void setPostBody(std::string body);
    // A multipart POST with one part of this name holding the file under its own file name.
    // False when the file cannot be read.
    bool addFilePart(const std::string& name, const std::string& path);

    // Runs the request. Status 0 and no body when no complete answer arrived; the body is kept
    // whatever the status.
    HttpResult perform();

    // For tests: while on, every request refuses addresses outside the loopback range, both for
    // the address given and for every connection libcurl opens, and no proxy is used.
    static void setLoopbackOnly(bool on);
    static bool loopbackOnly();

    struct Handles; // what libcurl's callbacks reach; defined in the source file

private:
    std::unique_ptr<Handles> handles_;
    bool urlValid_ = false;
};

} // namespace valkyn
