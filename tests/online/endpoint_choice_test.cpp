/*
 * Checks how clients choose between the LAN and the public service address, and the probes behind
 * that choice. A probe injected with sys::setConnectivityProbe decides IsInternetConnected. When
 * it reports a connection, a dialog-style call to setPublicEndpoint(true) turns on the
 * process-wide UsePublicEndpoint flag, and from then on every client sends to the public server,
 * including clients built earlier. A parameterised suite writes route files into a temporary
 * folder and checks what sys::defaultRouteProbe concludes from them.
 */
#include "engine/scope_guard.h"
#include "online/host_info.h"
#include "online/online_service_client.h"
#include "online/service_endpoints.h"
#include "platform/sys/connectivity.h"
#include "service_test_server.h"

#include <fstream>
#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::ServiceTestServer;
using test::TempFolder;

// What the dialogs do before their first request.
void probeLikeADialog(OnlineServiceClient& client)
{
    // Only a true answer acts; a false one leaves the current choice alone, so nothing here can
    // switch back to the LAN address.
    if (IsInternetConnected())
        client.setPublicEndpoint(true);
}

// The only test of the program that sets the process-wide public flag.
TEST(EndpointChoice, ProbeThatCannotTellSwitchesToThePublicAddressForGood)
{
    // If an earlier test had left the flag on, the first request below would already reach the
    // public server and every count would be off.
    ASSERT_FALSE(UsePublicEndpoint.load()) << "another test switched to the public address";
    // The switch is for good within a run of the program; a repeated run of the tests starts afresh.
    const ScopeGuard restore([] {
        // Runs when the test ends, even after a failed ASSERT, so later tests again see the flag
        // off and no injected probe.
        UsePublicEndpoint.store(false);
        sys::setConnectivityProbe({});
    });
    // Each server counts the requests it gets, which is how the test tells which address a client
    // used.
    ServiceTestServer lan, pub;
    for (ServiceTestServer* s : {&lan, &pub})
        s->onPost("/prod-api/openapi/sw/updateEnvInfo", [](const httplib::Request&, httplib::Response&) {});
    lan.start();
    pub.start();
    // The first base is the LAN address and the second the public one, as the request counts below
    // bear out.
    setServiceBaseUrls(lan.base(), pub.base());

    // A definite no keeps the first client on the LAN address, so its one request reaches lan
    // only.
    sys::setConnectivityProbe([] { return std::optional<bool>(false); });
    OnlineServiceClient first;
    probeLikeADialog(first);
    EXPECT_TRUE(first.updateEnvInfo("u", "0", "0", ServiceOsType, "pc"));
    EXPECT_EQ(lan.requests().size(), 1u);
    EXPECT_EQ(pub.requests().size(), 0u);

    sys::setConnectivityProbe([] { return std::optional<bool>(); }); // cannot tell
    OnlineServiceClient second;
    probeLikeADialog(second);
    EXPECT_TRUE(UsePublicEndpoint.load());
    EXPECT_TRUE(second.updateEnvInfo("u", "0", "0", ServiceOsType, "pc"));
    // The first client was made before the switch and now reaches the public server too, so the
    // choice is not fixed when a client is built.
    EXPECT_TRUE(first.updateEnvInfo("u", "0", "0", ServiceOsType, "pc"));

    sys::setConnectivityProbe([] { return std::optional<bool>(false); }); // later probes change nothing
    OnlineServiceClient third;
    probeLikeADialog(third);
    EXPECT_TRUE(third.updateEnvInfo("u", "0", "0", ServiceOsType, "pc"));

    // Only the very first request went to the LAN; the second, the first client's repeat and the
    // third make up the three on the public server.
    EXPECT_EQ(lan.requests().size(), 1u);
    EXPECT_EQ(pub.requests().size(), 3u);
    sys::setConnectivityProbe({});
}

// Only a definite false gives false: true, an unknown answer and a throwing probe all count as
// connected. That is what lets the endpoint test switch on an unknown answer.
TEST(ConnectivityProbe, TrueWhenItCannotTell)
{
    sys::setConnectivityProbe([] { return std::optional<bool>(true); });
    EXPECT_TRUE(IsInternetConnected());
    sys::setConnectivityProbe([] { return std::optional<bool>(false); });
    EXPECT_FALSE(IsInternetConnected());
    sys::setConnectivityProbe([] { return std::optional<bool>(); });
    EXPECT_TRUE(IsInternetConnected());
    sys::setConnectivityProbe([]() -> std::optional<bool> { throw std::runtime_error("no bus"); });
    EXPECT_TRUE(IsInternetConnected());
    sys::setConnectivityProbe({});
}

struct RouteTables {
    const char* name;
    const char* ipv4; // null: the file is missing
    const char* ipv6;
    std::optional<bool> expected;
};

// Written before every ipv4 text, so an empty ipv4 string still gives a file holding the heading
// row alone.
const char* const Ipv4Heading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

class DefaultRoute : public ::testing::TestWithParam<RouteTables> {};

TEST_P(DefaultRoute, DecidesFromTheRoutingTables)
{
    const RouteTables& c = GetParam();
    // The probe takes the folder to read as its argument, so a temporary tree with a net subfolder
    // takes the place of the system's tables.
    TempFolder proc;
    std::filesystem::create_directories(proc.path() / "net");
    if (c.ipv4)
        std::ofstream(proc.path() / "net/route") << Ipv4Heading << c.ipv4;
    if (c.ipv6)
        std::ofstream(proc.path() / "net/ipv6_route") << c.ipv6;
    EXPECT_EQ(sys::defaultRouteProbe(proc.path()), c.expected);
}

// Only noTables, with both files missing, expects nullopt; defaultRouteDown shows that one missing
// file still allows a definite false. Its row is ipv4Default's first row with only the flags
// column changed.
INSTANTIATE_TEST_SUITE_P(
    Tables, DefaultRoute,
    ::testing::Values(RouteTables{"ipv4Default",
                                  "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                  "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
                                  "", true},
                      RouteTables{"lanOnly", "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
                                  "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
                                  "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n",
                                  false},
                      RouteTables{"ipv6Default", "",
                                  "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                                  "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n",
                                  true},
                      RouteTables{"ipv6RejectOnLoopback", "",
                                  "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                                  "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n",
                                  false},
                      RouteTables{"defaultRouteDown", "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n",
                                  nullptr, false},
                      RouteTables{"noTables", nullptr, nullptr, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace valkyn
