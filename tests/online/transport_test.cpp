/*
 * Tests of the HTTP layer of the online client against the loopback ServiceTestServer. Each test
 * registers handlers, starts the server and, for the service calls, points both base addresses at
 * it with setServiceBaseUrls. It then calls httpPostJson, httpGet or postFile and compares the
 * HttpResult status, size and body with what the server recorded. The first test checks
 * HttpResult's buffer handling on its own. Across the tests, status 0 stands for an answer that
 * was not taken: a time-out, a refused base or redirect, or a body over the limit.
 */
#include "online/http_result.h"
#include "online/http_transport.h"
#include "online/json_ptr.h"
#include "online/service_endpoints.h"
#include "service_test_server.h"

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::ServiceTestServer;

// A one-member object whose formatted text the echo test compares byte for byte.
JsonPtr sampleObject()
{
    JsonPtr object = makeJsonObject();
    addJsonString(object.get(), "uid", "u");
    return object;
}

// Traced: six bytes give capacity 6. Two bytes fit, so the same pointer and capacity 6 are kept.
// Once a copy shares the buffer, the next setBody must leave the copy's text alone. Ten bytes
// exceed 6, so capacity becomes 10.
TEST(HttpResult, SetBodyReusesOnlyAnUnsharedBufferThatIsLargeEnough)
{
    HttpResult result(200);
    result.setBody("abcdef", 6);
    EXPECT_EQ(result.capacity, 6u);
    EXPECT_EQ(result.text(), "abcdef");

    const auto* before = result.body.get();
    result.setBody("xy", 2);
    EXPECT_EQ(result.body.get(), before);
    EXPECT_EQ(result.capacity, 6u);
    EXPECT_EQ(result.text(), "xy");

    // After this copy, writing "zz" in place would change the copy's text too, so the copy still
    // reading "xy" shows the shared buffer was not reused.
    const HttpResult copy = result; // shares the buffer
    result.setBody("zz", 2);
    EXPECT_EQ(copy.text(), "xy");
    EXPECT_EQ(result.text(), "zz");

    result.setBody("0123456789", 10);
    EXPECT_EQ(result.capacity, 10u);
    EXPECT_EQ(result.text(), "0123456789");
}

TEST(HttpTransport, JsonPostSendsTheFormattedObjectWithItsContentType)
{
    ServiceTestServer server;
    server.onPost("/prod-api/echo", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"ok\":1}", "application/json");
    });
    server.start();
    // The two bases differ only by a trailing slash, and the request must still reach
    // /prod-api/echo exactly once.
    setServiceBaseUrls(server.base() + "/", server.base());

    const JsonPtr object = sampleObject();
    const HttpResult answer = httpPostJson("/echo", object.get(), 1000);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.text(), "{\"ok\":1}");
    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests().front();
    EXPECT_EQ(seen.contentType, "application/json");
    // The sent body is the object printed with newline and tab indentation, not compact JSON.
    EXPECT_EQ(seen.body, "{\n\t\"uid\":\t\"u\"\n}");
}

TEST(HttpTransport, JsonPostOfANon200AnswerCarriesTheStatusWithoutBody)
{
    ServiceTestServer server;
    server.onPost("/prod-api/fail", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("{\"data\":{}}", "application/json");
    });
    server.start();
    setServiceBaseUrls(server.base(), server.base());

    const JsonPtr object = sampleObject();
    const HttpResult answer = httpPostJson("/fail", object.get(), 1000);
    EXPECT_EQ(answer.status, 500);
    // A 500 answer keeps its status, but the body the server sent is dropped, so size is 0.
    EXPECT_EQ(answer.size, 0u);
}

TEST(HttpTransport, AnswerThatStallsPastTheTimeOutGivesStatusZero)
{
    ServiceTestServer server;
    server.onPost("/prod-api/slow", [&server](const httplib::Request&, httplib::Response& res) {
        // The first call writes eight bytes of an unfinished object. The next call blocks until
        // the server is being destroyed (at most 5 s), so the body cannot complete within the
        // client's time-out.
        res.set_chunked_content_provider("application/json", [&server](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                sink.write("{\"data\":", 8);
                return true;
            }
            server.holdUntilStopping(std::chrono::seconds(5));
            sink.done();
            return true;
        });
    });
    server.start();
    setServiceBaseUrls(server.base(), server.base());

    const JsonPtr object = sampleObject();
    const HttpResult answer = httpPostJson("/slow", object.get(), 1000);
    // A body cut off by the time-out gives status 0 and no bytes, not a partial answer.
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.size, 0u);
}

TEST(HttpTransport, PostsFollowNoRedirect)
{
    ServiceTestServer server;
    server.onPost("/prod-api/moved", [&server](const httplib::Request&, httplib::Response& res) {
        // A 307 keeps the POST method, so following it would send the same body on to /target.
        res.set_redirect(server.base() + "/target", 307);
    });
    server.onPost("/prod-api/target",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    server.start();
    setServiceBaseUrls(server.base(), server.base());

    const JsonPtr object = sampleObject();
    EXPECT_EQ(httpPostJson("/moved", object.get(), 1000).status, 307);
    // Hits are recorded before routing, so a followed redirect would show here as a second entry.
    EXPECT_EQ(server.hits(), std::vector<std::string>{"POST /prod-api/moved"});
}

TEST(HttpTransport, EmptyOrNonWebBaseAddressSendsNothing)
{
    ServiceTestServer server;
    server.start();
    const JsonPtr object = sampleObject();
    // An empty base, a non-http scheme and a base with no scheme at all must each stop every call
    // before it is sent. LanBaseUrl is then empty, httpPostJson gives 0, postFile gives -1, and
    // the server sees no hit.
    for (const std::string& base :
         {std::string(), std::string("ftp://127.0.0.1/prod-api"), std::string("127.0.0.1:85/prod-api")}) {
        SCOPED_TRACE(base);
        setServiceBaseUrls(base, base);
        EXPECT_EQ(LanBaseUrl(), "");
        EXPECT_EQ(httpPostJson("/openapi/sw/updateEnvInfo", object.get(), 1000).status, 0);
        EXPECT_EQ(postFile("/etc/hostname", 1000), -1);
    }
    EXPECT_TRUE(server.hits().empty());
}

TEST(HttpTransport, GetFollowsHttpRedirectsButNoOtherScheme)
{
    ServiceTestServer server;
    server.onGet("/start", [&server](const httplib::Request&, httplib::Response& res) {
        // The redirect stays on the same http origin, so it is followed and /end's body comes back
        // with status 200.
        res.set_redirect(server.origin() + "/end");
    });
    server.onGet("/end", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("package", "application/octet-stream");
    });
    server.onGet("/elsewhere",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    server.onGet("/away", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://192.0.2.1:85/pkg"); // refused at the socket by the loopback guard
    });
    server.onGet("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    server.start();

    const HttpResult followed = httpGet(server.origin() + "/start");
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.text(), "package");
    EXPECT_EQ(httpGet(server.origin() + "/elsewhere").status, 0);
    EXPECT_EQ(httpGet(server.origin() + "/away").status, 0);

    // A 404 from GET keeps its body, unlike the non-200 JSON post, whose body is dropped.
    const HttpResult missing = httpGet(server.origin() + "/missing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.text(), "not here");
}

TEST(HttpTransport, GetDecodesCompressedBodies)
{
    ServiceTestServer server;
    const std::string body(5000, 'v');
    server.onGet("/big", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "text/plain"); // httplib compresses when the client accepts gzip
    });
    server.start();
    const HttpResult answer = httpGet(server.origin() + "/big");
    EXPECT_EQ(answer.status, 200);
    // The text must equal the 5000 bytes sent, so the result holds the decoded body.
    EXPECT_EQ(answer.text(), body);
}

TEST(HttpTransport, GetAbortsOnStallAndOnTooManyBytes)
{
    ServiceTestServer server;
    server.onGet("/stall", [&server](const httplib::Request&, httplib::Response& res) {
        // The provider declares 100 bytes and then waits and returns false without writing, so the
        // client gets headers and no body bytes.
        res.set_content_provider(100, "application/octet-stream", [&server](size_t, size_t, httplib::DataSink&) {
            // Headers out, then nothing: held until the test ends.
            server.holdUntilStopping(std::chrono::seconds(10));
            return false;
        });
    });
    server.onGet("/long", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(3000, 'x'), "application/octet-stream");
    });
    server.start();

    GetLimits limits;
    // A one-second stall limit ends the GET with status 0 long before the server's 10 s hold runs
    // out.
    limits.stallSeconds = 1;
    EXPECT_EQ(httpGet(server.origin() + "/stall", limits).status, 0);

    // The body is 3000 bytes: a limit of 2999 is one byte short and gives status 0, while a limit
    // of 3000 is met exactly and keeps the whole body.
    limits.maxBodyBytes = 2999;
    EXPECT_EQ(httpGet(server.origin() + "/long", limits).status, 0);
    limits.maxBodyBytes = 3000;
    EXPECT_EQ(httpGet(server.origin() + "/long", limits).size, 3000u);
}

} // namespace
} // namespace valkyn
