/*
 * Tests the client's feedback, upload and environment calls against a local ServiceTestServer that
 * records each request. The Feedback fixture answers uploads with ids taken in arrival order,
 * accepts every submit, and points both base URLs at the one server. The tests show that
 * feedbackSubmit sends each file as its own multipart upload, then one JSON submit carrying the
 * returned ids. They also show that it stops at a failing upload or an unreadable file, and that
 * it fails when the submit is rejected. A table checks which upload answers postFile turns into an
 * id, and a last test checks updateEnvInfo's body and its status rule.
 */
#include "online/http_transport.h"
#include "online/json_ptr.h"
#include "online/online_service_client.h"
#include "online/service_endpoints.h"
#include "service_test_server.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace valkyn {
namespace {

using test::ServiceTestServer;
using test::TempFolder;

// Both paths are joined to the base URL set by setServiceBaseUrls.
const char* const UploadPath = "/prod-api/openapi/sw/uploadAttachment";
const char* const SubmitPath = "/prod-api/openapi/sw/feedbackSubmit";

// Binary mode keeps bytes such as NUL and 0xff as written. The unnamed stream is closed at the end
// of the statement, so the file is complete before its path is returned.
std::string writeFile(const TempFolder& folder, const std::string& name, const std::string& content)
{
    const std::string path = (folder.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Member names of the JSON object in order, and the "attachments" array as text.
std::vector<std::string> memberNames(const std::string& body)
{
    std::vector<std::string> names;
    // A body that is not JSON gives a null tree, and the loop then yields an empty list.
    const JsonPtr tree(cJSON_Parse(body.c_str()));
    // Walks the top-level members in document order, so the tests can check the order of members
    // as well as their names.
    for (const cJSON* item = tree ? tree->child : nullptr; item; item = item->next)
        names.emplace_back(item->string);
    return names;
}

std::string attachmentsOf(const std::string& body)
{
    const JsonPtr tree(cJSON_Parse(body.c_str()));
    // An absent member, or a body that did not parse, leaves list null, and the check below then
    // answers "<missing>".
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(tree.get(), "attachments");
    if (!cJSON_IsArray(list))
        return "<missing>";
    // Printed unformatted, so the ids compare as plain text such as "[11,12]", without spaces.
    const JsonText text(cJSON_PrintUnformatted(list));
    return text.get();
}

bool submitFeedback(OnlineServiceClient& client, std::vector<std::string> files)
{
    // The description mixes non-ASCII text with a CR LF pair so that the test can check how the
    // submit escapes them.
    return client.feedbackSubmit("uid", "Valkyn", std::move(files), "0", "它坏了\r\nbroken", "me@example.org", "0",
                                 ServiceOsType, "12345678912", AppVersion);
}

class Feedback : public ::testing::Test {
protected:
    // The n-th upload gets answers[n]. Any upload past the end of the list, or given -500, gets
    // status 500 with no body. For example, {-500, 12} fails the first upload.
    void startWithUploadIds(std::vector<int> answers) // an id, or -500 for a failing status
    {
        server.onPost(UploadPath, [this, answers](const httplib::Request&, httplib::Response& res) {
            // The post-increment on the atomic gives each upload its own index while the handler
            // runs on the server's side.
            const std::size_t n = uploads++;
            const int id = n < answers.size() ? answers[n] : -500;
            if (id == -500) {
                res.status = 500;
                return;
            }
            // The complete answer shape, a data object with a text name and a numeric fileId,
            // which the UploadAnswers table shows postFile needs.
            res.set_content(R"({"data":{"name":"f","fileId":)" + std::to_string(id) + "}}", "application/json");
        });
        server.onPost(SubmitPath, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"code":200})", "application/json");
        });
        server.start();
        // Both addresses name the same server, so the public-endpoint flag makes no difference to
        // these tests.
        setServiceBaseUrls(server.base(), server.base());
    }

    ServiceTestServer server;
    TempFolder folder;
    std::atomic<std::size_t> uploads{0};
};

TEST_F(Feedback, UploadsEveryFileInOrderThenSubmitsTheIds)
{
    startWithUploadIds({11, 12});
    const std::string first = writeFile(folder, "log one.txt", "first file");
    const std::string second = writeFile(folder, "b.bin", std::string("\0\x01\xff", 3));
    OnlineServiceClient client;
    EXPECT_TRUE(submitFeedback(client, {first, second}));

    // Requests come in the order they arrived: two uploads, then the submit.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(seen[0].files.size(), 1u);
    // Each upload carries one part named "file", whose filename is the base name of the path,
    // space included.
    EXPECT_EQ(seen[0].files[0].name, "file");
    EXPECT_EQ(seen[0].files[0].filename, "log one.txt");
    EXPECT_EQ(seen[0].files[0].content, "first file");
    // rfind from position 0 only matches at the start, so this is a prefix check on the content
    // type.
    EXPECT_EQ(seen[0].contentType.rfind("multipart/form-data; boundary=", 0), 0u) << seen[0].contentType;
    ASSERT_EQ(seen[1].files.size(), 1u);
    EXPECT_EQ(seen[1].files[0].content, std::string("\0\x01\xff", 3));

    EXPECT_EQ(seen[2].path, SubmitPath);
    // The ids appear in the order the files were given, as the server returned them.
    EXPECT_EQ(attachmentsOf(seen[2].body), "[11,12]");
    const std::vector<std::string> order = {"aliasName", "attachments", "boardNo", "description", "email",
                                            "os",        "osType",      "phone",   "version",     "uid"};
    EXPECT_EQ(memberNames(seen[2].body), order);
    // The formatted print puts a tab after each colon, and the CR LF arrives escaped while the
    // non-ASCII text stays as it is.
    EXPECT_NE(seen[2].body.find("\"description\":\t\"它坏了\\r\\nbroken\""), std::string::npos) << seen[2].body;
}

TEST_F(Feedback, WithoutFilesSubmitsAnEmptyAttachmentList)
{
    startWithUploadIds({});
    OnlineServiceClient client;
    EXPECT_TRUE(submitFeedback(client, {}));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // With no files no upload is made, and the submit still holds an empty array rather than
    // leaving the member out.
    EXPECT_EQ(attachmentsOf(seen[0].body), "[]");
}

TEST_F(Feedback, FirstUploadFailingStopsEverything)
{
    startWithUploadIds({-500, 12});
    OnlineServiceClient client;
    EXPECT_FALSE(submitFeedback(client, {writeFile(folder, "a.txt", "a"), writeFile(folder, "b.txt", "b")}));
    // The second file is never uploaded and no submit follows, so the server saw exactly one POST.
    EXPECT_EQ(server.hits(), std::vector<std::string>{std::string("POST ") + UploadPath});
}

TEST_F(Feedback, UnreadableFileFailsBeforeAnythingIsSent)
{
    startWithUploadIds({11});
    OnlineServiceClient client;
    // A path that does not exist fails without a request.
    EXPECT_FALSE(submitFeedback(client, {(folder.path() / "gone.txt").string()}));
    EXPECT_FALSE(submitFeedback(client, {folder.path().string()})); // a folder is no attachment
    // Neither attempt reached the server, so the file is checked before anything is sent.
    EXPECT_TRUE(server.hits().empty());
}

TEST_F(Feedback, RejectedSubmitFails)
{
    // Uses the fixture's server without startWithUploadIds; with no files only the submit is sent,
    // and its 503 makes the call fail.
    server.onPost(SubmitPath, [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    server.start();
    setServiceBaseUrls(server.base(), server.base());
    OnlineServiceClient client;
    EXPECT_FALSE(submitFeedback(client, {}));
}

TEST_F(Feedback, AnUploadThatTakesLongerThanTheTimeOutButKeepsGoingIsNotCutOff)
{
    // A large file on a slow line: the answer comes well after the 1000 ms of a request, while
    // the connection itself was made at once.
    server.onPost(UploadPath, [](const httplib::Request&, httplib::Response& res) {
        // 2500 ms is more than twice the 1000 ms given to postFile.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        res.set_content(R"({"data":{"name":"big.bin","fileId":77}})", "application/json");
    });
    server.start();
    setServiceBaseUrls(server.base(), server.base());
    // Getting 77 shows that the limit did not end the slow transfer.
    EXPECT_EQ(postFile(writeFile(folder, "big.bin", std::string(3'000'000, 'b')), 1000), 77);
}

struct UploadAnswer {
    const char* name;
    int status;
    const char* body;
    int expected;
};

class UploadAnswers : public ::testing::TestWithParam<UploadAnswer> {};

TEST_P(UploadAnswers, GiveTheFileIdOnlyWhenComplete)
{
    const UploadAnswer& c = GetParam();
    ServiceTestServer server;
    // Taking c by reference works because GetParam's value outlives this test body.
    server.onPost(UploadPath, [&c](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_content(c.body, "application/json");
    });
    server.start();
    setServiceBaseUrls(server.base(), server.base());
    TempFolder folder;
    EXPECT_EQ(postFile(writeFile(folder, "x.txt", "x"), 1000), c.expected);
}

// An id comes back only under status 200, with a data object holding a text name and a numeric
// fileId. Member names match without regard to case. Every other case gives -1.
INSTANTIATE_TEST_SUITE_P(
    Table, UploadAnswers,
    ::testing::Values(UploadAnswer{"complete", 200, R"({"data":{"name":"x.txt","fileId":42}})", 42},
                      UploadAnswer{"capitalNames", 200, R"({"DATA":{"NAME":"x.txt","FILEID":7}})", 7},
                      UploadAnswer{"idWithoutName", 200, R"({"data":{"fileId":42}})", -1},
                      UploadAnswer{"nameNotText", 200, R"({"data":{"name":5,"fileId":42}})", -1},
                      UploadAnswer{"idAsText", 200, R"({"data":{"name":"x","fileId":"42"}})", -1},
                      UploadAnswer{"notJson", 200, "OK", -1},
                      UploadAnswer{"serverError", 500, R"({"data":{"name":"x.txt","fileId":42}})", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvironmentReport, SendsItsMembersAndSucceedsOnlyOn200)
{
    // Atomic because the handler reads it on the server's side while the test changes it between
    // calls.
    std::atomic<int> status{200};
    ServiceTestServer server;
    server.onPost("/prod-api/openapi/sw/updateEnvInfo",
                  [&status](const httplib::Request&, httplib::Response& res) { res.status = status.load(); });
    server.start();
    setServiceBaseUrls(server.base(), server.base());

    OnlineServiceClient client;
    EXPECT_TRUE(client.updateEnvInfo("uid", "0", "0", ServiceOsType, "bench-pc"));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The environment report lists its members in this fixed order.
    EXPECT_EQ(memberNames(seen[0].body), (std::vector<std::string>{"uid", "boardSn", "os", "osType", "pcName"}));
    EXPECT_NE(seen[0].body.find("\"pcName\":\t\"bench-pc\""), std::string::npos);

    // Any status other than 200, here 404, makes updateEnvInfo report failure.
    status = 404;
    EXPECT_FALSE(client.updateEnvInfo("uid", "0", "0", ServiceOsType, "bench-pc"));
}

} // namespace
} // namespace valkyn
