/*
 * Wraps one libcurl easy handle per request. The constructor fixes protocols, certificate checks,
 * the socket opener and the body sink; setters adjust limits, headers and body; perform runs the
 * transfer and turns it into an HttpResult. Body bytes reach the heap-held Handles through
 * receiveBody. A process-wide loopback guard is checked by setUrl against the given host and by
 * openSocket against each address libcurl connects to. setUrl must succeed before perform.
 */
#include "online/curl_request.h"

#include <arpa/inet.h>
#include <atomic>
#include <curl/curl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace valkyn {

namespace {

// Shared by every request on every thread; the constructor, setUrl and each socket opening read it
// at their own moment.
std::atomic<bool> loopbackGuard{false};

void globalInit()
{
    static std::once_flag once;
    // call_once runs the global setup a single time even when several threads build their first
    // requests at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const noexcept { curl_mime_free(m); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
    void operator()(char* p) const noexcept { curl_free(p); }
};

bool isLoopback(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

bool isLoopbackHost(std::string host)
{
    // URL hosts carry IPv6 literals in brackets: "[::1]" becomes "::1" before parsing.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = v4;
        return isLoopback(reinterpret_cast<const sockaddr*>(&sa));
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = v6;
        return isLoopback(reinterpret_cast<const sockaddr*>(&sa));
    }
    return false; // names would need a resolver: not while the guard is on
}

// Opens the sockets libcurl connects with; refuses addresses off the loopback while guarded.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address)
{
    // CURL_SOCKET_BAD makes libcurl fail that connection, which also catches hosts reached by
    // redirects that setUrl never saw.
    if (loopbackGuard.load() && !isLoopback(&address->addr))
        return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

} // namespace

// On the heap so its address, which libcurl keeps for the write callback and the error buffer,
// does not move; maxBodyBytes of -1 means no limit.
struct CurlRequest::Handles {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    std::string postBody;
    std::vector<char> received;
    std::int64_t maxBodyBytes = -1;
    bool overLimit = false;
    char errorText[CURL_ERROR_SIZE] = {};
};

namespace {

size_t receiveBody(char* data, size_t size, size_t count, void* user)
{
    auto* h = static_cast<CurlRequest::Handles*>(user);
    const size_t length = size * count;
    try {
        // With a limit of 100, 80 bytes held and 30 arriving, 110 exceeds 100 and the whole chunk
        // is refused; exactly 100 would pass.
        if (h->maxBodyBytes >= 0 &&
            static_cast<std::uint64_t>(h->received.size()) + length > static_cast<std::uint64_t>(h->maxBodyBytes)) {
            h->overLimit = true;
            return 0; // aborts the transfer
        }
        h->received.insert(h->received.end(), data, data + length);
    } catch (...) {
        // Exceptions must not cross libcurl's C frames; a failed allocation ends the transfer too,
        // but without overLimit set.
        return 0;
    }
    return length;
}

} // namespace

CurlRequest::CurlRequest() : handles_(std::make_unique<Handles>())
{
    globalInit();
    // Without an easy handle, setUrl and perform fail and most setters do nothing.
    handles_->easy.reset(curl_easy_init());
    CURL* h = handles_->easy.get();
    if (!h)
        return;
    // Keeps libcurl from raising signals, which do not mix with other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // every encoding libcurl can decode
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &receiveBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, handles_.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handles_->errorText);
    // Read once here; a request built while the guard was off may still use a proxy.
    if (loopbackGuard.load())
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
}

// Members are otherwise destroyed in reverse declaration order, which would free the multipart
// body and header list while the easy handle still points at them.
CurlRequest::~CurlRequest()
{
    // The easy handle refers to the header list and the multipart body: it goes first.
    if (handles_)
        handles_->easy.reset();
}

bool CurlRequest::setUrl(const std::string& url)
{
    // Cleared first, so any failed call below leaves perform refusing even when an earlier address
    // is still set on the handle.
    urlValid_ = false;
    if (!handles_->easy)
        return false;
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return false;
    const std::unique_ptr<char, CurlTextDeleter> schemeText(scheme);
    const std::string s = scheme;
    if (s != "http" && s != "https")
        return false;
    if (loopbackGuard.load()) {
        char* host = nullptr;
        if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
            return false;
        const std::unique_ptr<char, CurlTextDeleter> hostText(host);
        // Names such as "localhost" fail here, as isLoopbackHost accepts only literal addresses.
        if (!isLoopbackHost(host))
            return false;
    }
    if (curl_easy_setopt(handles_->easy.get(), CURLOPT_URL, url.c_str()) != CURLE_OK)
        return false;
    urlValid_ = true;
    return true;
}

void CurlRequest::setTimeoutMs(long milliseconds)
{
    if (handles_->easy)
        curl_easy_setopt(handles_->easy.get(), CURLOPT_TIMEOUT_MS, milliseconds < 1 ? 1L : milliseconds);
}

void CurlRequest::setConnectTimeoutMs(long milliseconds)
{
    if (handles_->easy)
        curl_easy_setopt(handles_->easy.get(), CURLOPT_CONNECTTIMEOUT_MS, milliseconds < 1 ? 1L : milliseconds);
}

void CurlRequest::setStallSeconds(long seconds)
{
    if (!handles_->easy)
        return;
    curl_easy_setopt(handles_->easy.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handles_->easy.get(), CURLOPT_LOW_SPEED_TIME, seconds < 1 ? 1L : seconds);
}

void CurlRequest::setFollowRedirects(bool follow)
{
    if (!handles_->easy)
        return;
    curl_easy_setopt(handles_->easy.get(), CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(handles_->easy.get(), CURLOPT_MAXREDIRS, 5L);
}

void CurlRequest::setMaxBodyBytes(std::int64_t bytes)
{
    handles_->maxBodyBytes = bytes;
}

void CurlRequest::addHeader(const std::string& line)
{
    curl_slist* list = curl_slist_append(handles_->headers.get(), line.c_str());
    if (!list)
        throw std::bad_alloc();
    // Once the list is non-empty, curl_slist_append returns the same head; releasing first keeps
    // reset from freeing it, and on failure the old list stays owned.
    handles_->headers.release();
    handles_->headers.reset(list);
}

void CurlRequest::setPostBody(std::string body)
{
    handles_->postBody = std::move(body);
    if (!handles_->easy)
        return;
    // libcurl keeps only the pointer, so the body lives in Handles until the next setPostBody; the
    // explicit size lets zero bytes inside it be sent.
    curl_easy_setopt(handles_->easy.get(), CURLOPT_POSTFIELDS, handles_->postBody.data());
    curl_easy_setopt(handles_->easy.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(handles_->postBody.size()));
}

bool CurlRequest::addFilePart(const std::string& name, const std::string& path)
{
    if (!handles_->easy)
        return false;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    // Created on first use; later calls add their parts to the same body.
    if (!handles_->mime)
        handles_->mime.reset(curl_mime_init(handles_->easy.get()));
    if (!handles_->mime)
        return false;
    curl_mimepart* part = curl_mime_addpart(handles_->mime.get());
    if (!part || curl_mime_name(part, name.c_str()) != CURLE_OK || curl_mime_filedata(part, path.c_str()) != CURLE_OK)
        return false;
    return curl_easy_setopt(handles_->easy.get(), CURLOPT_MIMEPOST, handles_->mime.get()) == CURLE_OK;
}

HttpResult CurlRequest::perform()
{
    if (!handles_->easy)
        return HttpResult::failed(ServiceFaultKind::NoAnswer, "libcurl cannot be used");
    if (!urlValid_)
        return HttpResult::failed(ServiceFaultKind::NoAnswer, "the address cannot be used");
    CURL* h = handles_->easy.get();
    if (handles_->headers)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, handles_->headers.get());
    handles_->received.clear();
    handles_->overLimit = false;
    handles_->errorText[0] = '\0';
    if (const CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
        if (handles_->overLimit)
            return HttpResult::failed(ServiceFaultKind::NoAnswer,
                                      "the answer is larger than " + std::to_string(handles_->maxBodyBytes) + " bytes");
        // The error buffer holds libcurl's more detailed message for this failure; the generic
        // text for the code is the fallback.
        const std::string text = handles_->errorText[0] != '\0' ? handles_->errorText : curl_easy_strerror(code);
        return HttpResult::failed(ServiceFaultKind::NoAnswer, text);
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    HttpResult result(static_cast<std::int32_t>(code));
    result.adoptBody(std::move(handles_->received));
    // Leaves the moved-from vector in a known empty state for the next perform.
    handles_->received = {};
    return result;
}

void CurlRequest::setLoopbackOnly(bool on)
{
    // Switches the guard for every request at once, including ones already built.
    loopbackGuard.store(on);
}

bool CurlRequest::loopbackOnly()
{
    return loopbackGuard.load();
}

} // namespace valkyn
