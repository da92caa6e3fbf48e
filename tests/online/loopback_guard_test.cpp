// The whole test program runs with the client's loopback guard on: no request can leave 127.0.0.1.
#include "online/curl_request.h"
#include "online/http_transport.h"
#include "online/service_endpoints.h"

#include <gtest/gtest.h>

namespace {

// gtest runs an environment's SetUp once before the first test, so the guard covers every test
// file linked into the program.
class LoopbackOnlyEnvironment : public ::testing::Environment {
public:
    void SetUp() override { valkyn::CurlRequest::setLoopbackOnly(true); }
};

// gtest takes ownership of the new environment; keeping the result in a namespace-scope constant
// makes the registration happen during static initialisation.
const ::testing::Environment* const loopbackOnly = ::testing::AddGlobalTestEnvironment(new LoopbackOnlyEnvironment);

TEST(LoopbackGuard, RefusesEveryAddressOffTheLoopback)
{
    ASSERT_TRUE(valkyn::CurlRequest::loopbackOnly());
    for (const char* address : {"http://192.0.2.1:85/prod-api/x", "https://203.0.113.7/x", "http://[2001:db8::1]/x",
                                "http://localhost:1/x", "http://example.invalid/x"}) {
        SCOPED_TRACE(address);
        // A refused request reports status 0; even the loopback reached by host name is refused
        // here.
        EXPECT_EQ(valkyn::httpGet(address).status, 0);
    }
}

TEST(LoopbackGuard, RefusesSchemesOtherThanHttp)
{
    // Schemes other than http(s), and an address with no scheme, are refused with status 0 even on
    // the loopback.
    for (const char* address : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/x", "127.0.0.1/x"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(valkyn::httpGet(address).status, 0);
    }
}

} // namespace
