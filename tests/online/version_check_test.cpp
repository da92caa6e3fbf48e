/*
 * Tests of OnlineServiceClient::checkSwVersion against a loopback server. A parameterized test
 * serves each VersionCase status and body at the check endpoint. It then compares the returned
 * version and the package fields the client keeps. Most bodies are Offer with a single piece of
 * text swapped, so each differs from a valid offer in one member. Two more tests check the
 * request's JSON members in order, and that a later answer without an offer leaves the earlier
 * package fields in place.
 */
#include "online/json_ptr.h"
#include "online/online_service_client.h"
#include "online/service_endpoints.h"
#include "service_test_server.h"

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::ServiceTestServer;

// A full offer with nonzero swCode and every member of the expected type. The tests expect
// "V1.2.0" and these values copied into the client. abDwUrl is only compared here, never fetched.
const char* const Offer = R"({"code":200,"data":{"updatePackage":{
    "swCode":3,"fileSize":2500,"fileHash":"ab12","softId":"s-9","abDwUrl":"http://127.0.0.1:1/p.7z",
    "fileName":"p.7z","feature":"fixes","version":"V1.2.0"}}})";

struct VersionCase {
    const char* name;
    int status;
    std::string body;
    std::string expected; // empty: no update, package fields untouched
};

// Replaces only the first occurrence. The text must contain from, because find then returns npos
// and std::string::replace throws out_of_range for that position.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Upper-cases each listed name at its first occurrence, which in Offer is the member name; for
// example, swCode becomes SWCODE.
std::string upperCaseNames(std::string text)
{
    for (const char* name : {"data", "updatePackage", "swCode", "fileSize", "fileHash", "softId", "abDwUrl", "fileName",
                             "feature", "\"version\""}) {
        std::string upper = name;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        text = replaced(text, name, upper);
    }
    return text;
}

// All but the first two cases expect no update. They cover a member of the wrong JSON type, a
// missing member, data that is not an object, and a body that is an array, not JSON, cut at 60
// characters or empty. The last case sends a valid offer with status 500. The capitalNames case
// expects member names to be matched regardless of case.
std::vector<VersionCase> versionCases()
{
    return {
        {"offer", 200, Offer, "V1.2.0"},
        {"capitalNames", 200, upperCaseNames(Offer), "V1.2.0"},
        {"swCodeZero", 200, replaced(Offer, "\"swCode\":3", "\"swCode\":0"), ""},
        {"swCodeText", 200, replaced(Offer, "\"swCode\":3", "\"swCode\":\"3\""), ""},
        {"fileSizeText", 200, replaced(Offer, "\"fileSize\":2500", "\"fileSize\":\"2500\""), ""},
        {"featureNumber", 200, replaced(Offer, "\"feature\":\"fixes\"", "\"feature\":1"), ""},
        {"versionMissing", 200, replaced(Offer, ",\"version\":\"V1.2.0\"", ""), ""},
        {"noUpdatePackage", 200, R"({"data":{"swCode":3}})", ""},
        {"dataNotObject", 200, R"({"data":[1,2]})", ""},
        {"arrayBody", 200, "[1,2,3]", ""},
        {"notJson", 200, "<html>busy</html>", ""},
        {"truncatedJson", 200, std::string(Offer).substr(0, 60), ""},
        {"emptyBody", 200, "", ""},
        {"serverError", 500, Offer, ""},
    };
}

class VersionCheck : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionCheck, ReadsTheAnswerDefensively)
{
    const VersionCase& c = GetParam();
    ServiceTestServer server;
    server.onPost("/prod-api/openapi/sw/checkSwVersion", [&c](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_content(c.body, "application/json");
    });
    server.start();
    setServiceBaseUrls(server.base(), server.base());

    OnlineServiceClient client;
    // fileName is preset so that the no-update cases can show it left as it was, while fileSize
    // and abDwUrl keep their defaults.
    client.fileName = "before.7z";
    const std::string version = client.checkSwVersion("uid", "1", "1", "Valkyn", AppVersion, ServiceOsType, "zh");
    EXPECT_EQ(version, c.expected);
    if (c.expected.empty()) {
        EXPECT_EQ(client.fileName, "before.7z");
        EXPECT_EQ(client.fileSize, 0);
        EXPECT_EQ(client.abDwUrl, "");
    } else {
        EXPECT_EQ(client.fileSize, 2500);
        EXPECT_EQ(client.fileHash, "ab12");
        EXPECT_EQ(client.softId, "s-9");
        EXPECT_EQ(client.abDwUrl, "http://127.0.0.1:1/p.7z");
        EXPECT_EQ(client.fileName, "p.7z");
        EXPECT_EQ(client.feature, "fixes");
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, VersionCheck, ::testing::ValuesIn(versionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Lists a body's top-level members in order, showing any non-string value as "<not text>". A body
// that does not parse yields an empty list, since tree is null.
std::vector<std::pair<std::string, std::string>> members(const std::string& body)
{
    std::vector<std::pair<std::string, std::string>> out;
    const JsonPtr tree(cJSON_Parse(body.c_str()));
    for (const cJSON* item = tree ? tree->child : nullptr; item; item = item->next)
        out.emplace_back(item->string, cJSON_IsString(item) ? item->valuestring : "<not text>");
    return out;
}

TEST(VersionCheckRequest, SendsItsMembersInOrder)
{
    ServiceTestServer server;
    server.onPost("/prod-api/openapi/sw/checkSwVersion",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    server.start();
    setServiceBaseUrls(server.base(), server.base());

    OnlineServiceClient client;
    // The answer "{}" holds no offer, so only the request is checked.
    EXPECT_EQ(client.checkSwVersion("0430a4", "1", "1", "Valkyn", AppVersion, ServiceOsType, "zh"), "");
    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests().front();
    EXPECT_EQ(seen.contentType, "application/json");
    // Names and order are compared exactly; AppVersion and ServiceOsType are expected to go out as
    // "V1.1.0" and "LINUX".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"uid", "0430a4"},     {"mode", "1"},       {"pMode", "1"}, {"aliasName", "Valkyn"},
        {"version", "V1.1.0"}, {"osType", "LINUX"}, {"Lan", "zh"}};
    EXPECT_EQ(members(seen.body), expected);
}

TEST(VersionCheckRequest, LaterAnswerWithoutOfferKeepsTheEarlierOffer)
{
    int calls = 0;
    ServiceTestServer server;
    server.onPost("/prod-api/openapi/sw/checkSwVersion", [&calls](const httplib::Request&, httplib::Response& res) {
        // The first call gets the offer and later calls get swCode 0. The second check returns
        // empty, while the fields from the first stay set.
        res.set_content(++calls == 1 ? Offer : R"({"data":{"updatePackage":{"swCode":0}}})", "application/json");
    });
    server.start();
    setServiceBaseUrls(server.base(), server.base());

    OnlineServiceClient client;
    EXPECT_EQ(client.checkSwVersion("u", "1", "1", "Valkyn", AppVersion, ServiceOsType, "zh"), "V1.2.0");
    EXPECT_EQ(client.checkSwVersion("u", "1", "1", "Valkyn", AppVersion, ServiceOsType, "zh"), "");
    EXPECT_EQ(client.fileName, "p.7z");
    EXPECT_EQ(client.fileSize, 2500);
}

} // namespace
} // namespace valkyn
