// The feedback dialog against the loopback test server, driven as a user would: typing, choosing
// files, pressing the button; and its dim-hint edit fields.
#include "online_dialog_env.h"

#include "online/dialogs/dim_edit_ctrl.h"
#include "online/dialogs/dlg_advice_back.h"
#include "online/json_ptr.h"

#include <QGroupBox>
#include <QMessageBox>
#include <QPushButton>

namespace valkyn {
namespace {

using test::TempDir;

// The upload route is hit once per attachment, before the one request to the submit route.
const char* const UploadPath = "/prod-api/openapi/sw/uploadAttachment";
const char* const SubmitPath = "/prod-api/openapi/sw/feedbackSubmit";

// Returns a top-level member of a JSON body: a string member as its text, any other as its
// unformatted JSON (the attachments array gives "[100,101]"), and "<missing>" when absent; a body
// that does not parse also gives "<missing>".
std::string member(const std::string& body, const char* name)
{
    const JsonPtr tree(cJSON_Parse(body.c_str()));
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(tree.get(), name);
    if (cJSON_IsString(item))
        return item->valuestring;
    const JsonText text(item ? cJSON_PrintUnformatted(item) : nullptr);
    return text ? text.get() : "<missing>";
}

class FeedbackDialog : public test::OnlineDialogTest {
protected:
    // Registers the three routes, then starts the server. Uploads answer with fileIds counting
    // from 100 in arrival order, or without an id while uploadsWithoutId is set; the submit route
    // answers with whatever submitStatus holds when the request arrives, so a test can change it
    // between presses.
    void serveFeedback(int submitStatus = 200)
    {
        // The environment report is answered with an empty object;
        // WithoutAttachmentsSendsTheTextsAndCloses expects exactly one such request per
        // submission.
        server.onPost("/prod-api/openapi/sw/updateEnvInfo", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        server.onPost(UploadPath, [this](const httplib::Request&, httplib::Response& res) {
            const int id = 100 + uploads++;
            if (uploadsWithoutId) {
                res.set_content(R"({"data":{"name":"f"}})", "application/json");
                return;
            }
            res.set_content(R"({"data":{"name":"f","fileId":)" + std::to_string(id) + "}}", "application/json");
        });
        server.onPost(SubmitPath, [this](const httplib::Request&, httplib::Response& res) {
            res.status = this->submitStatus.load();
            res.set_content(R"({"code":200})", "application/json");
        });
        // Stored before serve() so the first submission already sees the requested status.
        this->submitStatus = submitStatus;
        serve();
    }

    // Finds a child by object name; a name the dialog does not use gives null.
    static CDimEditCtrl* field(const QWidget& dialog, const char* name)
    {
        return dialog.findChild<CDimEditCtrl*>(QString::fromLatin1(name));
    }
    static QPushButton* button(const QWidget& dialog, const char* name)
    {
        return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
    }

    // Presses the button and waits for the submission to end.
    void submit(CDlg_AdviceBack& dialog)
    {
        QTest::mouseClick(button(dialog, "Submit"), Qt::LeftButton);
        // The click starts the sending and returns at once; without this wait the checks after
        // submit would see the state before the answer.
        ASSERT_TRUE(test::waitFor([&] { return !dialog.busy(); }));
    }

    // Attachments are written here so each test cleans up its own files.
    TempDir files{"valkyn-attach"};
    // Shared with the server's handlers, which run on another thread, hence the atomics.
    std::atomic<int> uploads{0};
    std::atomic<int> submitStatus{200};
    std::atomic<bool> uploadsWithoutId{false};
};

TEST_F(FeedbackDialog, WithoutBaseAddressesReportsFailureWithoutSending)
{
    // No serveFeedback here, so no service address is set and nothing can be sent.
    CDlg_AdviceBack dialog(nullptr);
    dialog.show();
    QTest::keyClicks(field(dialog, "Question"), QStringLiteral("it broke"));
    submit(dialog);
    EXPECT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral(
                                         "Feedback failed: no local network service address is set "
                                         "(VALKYN_SERVICE_LAN_BASE).")});
    // A failure box carries the warning icon.
    EXPECT_EQ(doubles.boxes.messages.front().icon, ui::MsgIcon::Warning);
    EXPECT_TRUE(dialog.isVisible());
}

// With only the local network's address set on a machine that reaches the internet, the feedback
// goes to the public address: the failure names that one, and the variable that sets it.
TEST_F(FeedbackDialog, TheMissingAddressIsNamed)
{
    serveFeedback();
    // Only the local network address is set, and the probe below says the internet is reachable,
    // so the dialog picks the unset public address.
    setServiceBaseUrls(server.base(), "");
    sys::setConnectivityProbe([] { return std::optional<bool>(true); });
    for (const bool chinese : {false, true}) {
        // bIsChinese selects the language of the texts for the dialog made next.
        bIsChinese = chinese;
        doubles.boxes.messages.clear();
        CDlg_AdviceBack dialog(nullptr);
        dialog.show();
        QTest::keyClicks(field(dialog, "Question"), QStringLiteral("q"));
        submit(dialog);
        EXPECT_EQ(doubles.boxes.texts(),
                  QStringList{chinese ? QStringLiteral("反馈失败：未设置公网服务地址（VALKYN_SERVICE_PUBLIC_BASE）。")
                                      : QStringLiteral("Feedback failed: no public service address is set "
                                                       "(VALKYN_SERVICE_PUBLIC_BASE).")});
    }
    // Neither language's attempt reached the submit route.
    EXPECT_TRUE(requestsTo(SubmitPath).empty());
}

// The not-sent message names its cause.
TEST_F(FeedbackDialog, AFailureSaysWhy)
{
    struct Case {
        const char* name;
        const char* base; // "": no address; nullptr: the test server
        int submitStatus;
        bool uploadsWithoutId;
        bool missingAttachment;
        std::string english; // a final "…" compares the beginning only
        std::string chinese;
    };
    // A path inside the test folder that is never written, so reading it fails.
    const std::string missing = (files / "gone.txt").string();
    const Case cases[] = {
        {"noAddress", "", 200, false, false,
         "Feedback failed: no local network service address is set (VALKYN_SERVICE_LAN_BASE).",
         "反馈失败：未设置局域网服务地址（VALKYN_SERVICE_LAN_BASE）。"},
        {"unreachable", "http://127.0.0.1:1/prod-api", 200, false, false, "Feedback failed: the connection failed (…",
         "反馈失败：连接失败（…"},
        {"submitStatus", nullptr, 500, false, false, "Feedback failed: the service answered with status 500.",
         "反馈失败：服务应答状态 500。"},
        {"uploadWithoutId", nullptr, 200, true, false, "Feedback failed: the service's answer cannot be read.",
         "反馈失败：无法识别服务的应答。"},
        {"missingAttachment", nullptr, 200, false, true,
         "Feedback failed: the attachment " + missing + " cannot be read.", "反馈失败：无法读取附件 " + missing + "。"},
    };
    // Every row except missingAttachment attaches this file, so only that row fails on the
    // attachment.
    const auto present = files.writeFile("present.txt", "here");
    serveFeedback();
    for (const Case& c : cases) {
        for (const bool chinese : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (chinese ? " zh" : " en"));
            bIsChinese = chinese;
            // Points the dialog at this row's base before the dialog is created.
            useBase(c.base);
            submitStatus = c.submitStatus;
            uploadsWithoutId = c.uploadsWithoutId;
            // Cleared each pass so the checks see only this pass's box.
            doubles.boxes.messages.clear();
            CDlg_AdviceBack dialog(nullptr);
            dialog.show();
            QTest::keyClicks(field(dialog, "Question"), QStringLiteral("q"));
            QTest::keyClicks(field(dialog, "Attachments"),
                             QString::fromStdString(c.missingAttachment ? missing : present.string()));
            submit(dialog);
            // Exactly one box per failed press.
            ASSERT_EQ(doubles.boxes.texts().size(), 1);
            test::expectShownText(doubles.boxes.texts().front(),
                                  QString::fromStdString(chinese ? c.chinese : c.english));
            // A failure is a warning, not a piece of information.
            EXPECT_EQ(doubles.boxes.messages.front().icon, ui::MsgIcon::Warning);
            // After a failure the dialog stays open so the user can try again.
            EXPECT_TRUE(dialog.isVisible());
        }
    }
}

TEST_F(FeedbackDialog, AQuestionIsNeeded)
{
    serveFeedback();
    CDlg_AdviceBack dialog(nullptr);
    // The dialog is not shown; the empty question is refused before any request starts.
    QTest::mouseClick(button(dialog, "Submit"), Qt::LeftButton);
    EXPECT_FALSE(dialog.busy());
    EXPECT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral("Please fill in your questions or suggestions")});
    // Not even the environment report goes out.
    EXPECT_TRUE(server.hits().empty());
}

TEST_F(FeedbackDialog, WithoutAttachmentsSendsTheTextsAndCloses)
{
    serveFeedback();
    CDlg_AdviceBack dialog(nullptr);
    dialog.show();
    // insertPlainText adds the text without key events, the way a committed input method does.
    field(dialog, "Question")->insertPlainText(QStringLiteral("第一行")); // as an input method would
    QTest::keyClick(field(dialog, "Question"), Qt::Key_Return);           // a new line, not a submission
    QTest::keyClicks(field(dialog, "Question"), QStringLiteral("second"));
    // Two blanks, which must be sent as they are.
    QTest::keyClicks(field(dialog, "Phone"), QStringLiteral("  "));
    submit(dialog);
    EXPECT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral("Feedback is successful")});
    EXPECT_EQ(doubles.boxes.messages.front().icon, ui::MsgIcon::Information);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const auto sent = requestsTo(SubmitPath);
    ASSERT_EQ(sent.size(), 1u);
    // The line break from the Return key is sent as CRLF.
    EXPECT_EQ(member(sent[0].body, "description"), "第一行\r\nsecond");
    // An empty email field is sent as CDlg_AdviceBack::DefaultEmail.
    EXPECT_EQ(member(sent[0].body, "email"), CDlg_AdviceBack::DefaultEmail);
    EXPECT_EQ(member(sent[0].body, "phone"), "  "); // blanks are not empty
    EXPECT_EQ(member(sent[0].body, "osType"), "LINUX");
    // No attachments gives an empty array, not a missing member.
    EXPECT_EQ(member(sent[0].body, "attachments"), "[]");
    EXPECT_EQ(requestsTo("/prod-api/openapi/sw/updateEnvInfo").size(), 1u);
}

TEST_F(FeedbackDialog, ChosenFilesAreUploadedWholeEvenWithSemicolonsAndBlanks)
{
    serveFeedback();
    const auto first = files.writeFile("log; part 1.txt", "first file");
    const auto second = files.writeFile("dir with blanks/b.bin", std::string("\0\1\2", 3));
    // The file-dialog double answers the next call with these two paths, one per line.
    doubles.files.answers.push_back(QString::fromStdString(first.string() + "\n" + second.string()));
    CDlg_AdviceBack dialog(nullptr);
    dialog.show();
    QTest::mouseClick(button(dialog, "AddAttachment"), Qt::LeftButton);
    // The field lists each chosen path followed by ';'; though the first name holds a ';', the
    // upload below still carries the whole name.
    EXPECT_EQ(field(dialog, "Attachments")->toPlainText(),
              QString::fromStdString(first.string() + ";" + second.string() + ";"));
    QTest::keyClicks(field(dialog, "Question"), QStringLiteral("see the files"));
    submit(dialog);
    const auto uploaded = requestsTo(UploadPath);
    ASSERT_EQ(uploaded.size(), 2u);
    ASSERT_EQ(uploaded[0].files.size(), 1u);
    // The upload sends the file's own name without its folder.
    EXPECT_EQ(uploaded[0].files[0].filename, "log; part 1.txt");
    EXPECT_EQ(uploaded[0].files[0].content, "first file");
    // Binary content with zero bytes arrives unchanged.
    EXPECT_EQ(uploaded[1].files[0].content, std::string("\0\1\2", 3));
    // The submission lists the ids in upload order.
    EXPECT_EQ(member(requestsTo(SubmitPath).at(0).body, "attachments"), "[100,101]");
    // The dialog asks the file-dialog double for several files at once.
    EXPECT_EQ(doubles.files.calls.at(0).kind, QStringLiteral("openMany"));
}

TEST_F(FeedbackDialog, TypedTextIsSplitAtSemicolonsAndACancelledChoiceKeepsIt)
{
    serveFeedback();
    const auto a = files.writeFile("a.txt", "a");
    const auto b = files.writeFile("b c.txt", "b");
    CDlg_AdviceBack dialog(nullptr);
    dialog.show();
    // The empty piece between ";;" is dropped and the blank in "b c.txt" is kept.
    QTest::keyClicks(field(dialog, "Attachments"), QString::fromStdString(a.string() + ";;" + b.string()));
    QTest::mouseClick(button(dialog, "AddAttachment"), Qt::LeftButton); // cancelled: no answer
    // A cancelled choice leaves the typed list as it was.
    EXPECT_EQ(dialog.attachmentList(), (std::vector<std::string>{a.string(), b.string()}));
    QTest::keyClicks(field(dialog, "Question"), QStringLiteral("q"));
    submit(dialog);
    EXPECT_EQ(requestsTo(UploadPath).size(), 2u);
    // A field of separators only gives no attachments.
    field(dialog, "Attachments")->setPlainText(QStringLiteral(";;"));
    EXPECT_TRUE(dialog.attachmentList().empty());
}

TEST_F(FeedbackDialog, AFailureKeepsWhatWasTypedAndASecondPressSendsEverythingAgain)
{
    // Every submission fails with status 500 until the test changes it.
    serveFeedback(500);
    const auto a = files.writeFile("a.txt", "a");
    doubles.files.answers.push_back(QString::fromStdString(a.string()));
    CDlg_AdviceBack dialog(nullptr);
    dialog.show();
    QTest::mouseClick(button(dialog, "AddAttachment"), Qt::LeftButton);
    QTest::keyClicks(field(dialog, "Question"), QStringLiteral("still broken"));
    QTest::keyClicks(field(dialog, "Email"), QStringLiteral("me@example.org"));
    submit(dialog);
    EXPECT_EQ(doubles.boxes.texts(),
              QStringList{QStringLiteral("Feedback failed: the service answered with status 500.")});
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(field(dialog, "Question")->toPlainText(), QStringLiteral("still broken"));
    EXPECT_EQ(field(dialog, "Email")->toPlainText(), QStringLiteral("me@example.org"));
    // The button is enabled again after the failure so a second press is possible.
    EXPECT_TRUE(button(dialog, "Submit")->isEnabled());

    // Read by the submit route when the next request arrives.
    submitStatus = 200;
    submit(dialog);
    // Two uploads over the two presses: the second press uploads the attachment again rather than
    // reusing the first id.
    EXPECT_EQ(requestsTo(UploadPath).size(), 2u);
    // at(1) is the second press's submission.
    EXPECT_EQ(member(requestsTo(SubmitPath).at(1).body, "email"), "me@example.org");
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(FeedbackDialog, EnterAndEscapeOutsideTheQuestionNeitherSubmitNorClose)
{
    serveFeedback();
    CDlg_AdviceBack dialog(nullptr);
    dialog.show();
    // Keys and focus reach the fields only once the window is on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClicks(field(dialog, "Question"), QStringLiteral("q"));
    field(dialog, "Email")->setFocus();
    // Return in the email field neither submits nor adds a line, as the empty field checked below
    // shows.
    QTest::keyClick(field(dialog, "Email"), Qt::Key_Return);
    // Escape in the email field does not close the dialog.
    QTest::keyClick(field(dialog, "Email"), Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(dialog.busy());
    EXPECT_EQ(field(dialog, "Email")->toPlainText(), QString());
    EXPECT_TRUE(server.hits().empty());
    field(dialog, "Question")->setFocus();
    // Escape in the question field closes the dialog.
    QTest::keyClick(field(dialog, "Question"), Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(DimEdit, HintColourAndShownRules)
{
    // Each channel is the base plus its delta taken modulo 256: 255-64 gives 191, 0-64 gives 192,
    // and 250+10 gives 4.
    EXPECT_EQ(CDimEditCtrl::dimColourFor(Qt::white, -64, -64, -64), QColor(191, 191, 191));
    EXPECT_EQ(CDimEditCtrl::dimColourFor(Qt::black, -64, -64, -64), QColor(192, 192, 192));
    EXPECT_EQ(CDimEditCtrl::dimColourFor(QColor(10, 200, 250), 20, -100, 10), QColor(30, 100, 4));

    QWidget window;
    CDimEditCtrl edit(&window);
    // Owned by window through its parent, so it needs no delete.
    auto* other = new CDimEditCtrl(&window);
    // A longer hint is cut to MaxHintLength characters.
    edit.SetDimText(QString(200, QLatin1Char('h')));
    EXPECT_EQ(edit.dimText().size(), CDimEditCtrl::MaxHintLength);
    edit.SetDimText(QString());
    EXPECT_TRUE(edit.dimText().isEmpty());
    // dimShown reports the shown state even when the hint text is empty.
    EXPECT_TRUE(edit.dimShown());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    edit.setFocus();
    ASSERT_TRUE(test::waitFor([&] { return edit.hasFocus(); }, 5000));
    EXPECT_FALSE(edit.dimShown()); // hidden while being edited
    QTest::keyClicks(&edit, QStringLiteral("x"));
    EXPECT_FALSE(edit.dimShown());
    QTest::keyClick(&edit, Qt::Key_Backspace);
    // Emptying the field by editing brings the hint back while the focus stays in it.
    EXPECT_TRUE(edit.dimShown()); // empty through an edit
    other->setFocus();
    ASSERT_TRUE(test::waitFor([&] { return other->hasFocus(); }, 5000));
    // Losing the focus to another field keeps the hint shown on the empty one.
    EXPECT_TRUE(edit.dimShown());
}

TEST_F(FeedbackDialog, ScreenshotsInBothLanguages)
{
    for (const bool chinese : {false, true}) {
        bIsChinese = chinese;
        CDlg_AdviceBack dialog(nullptr);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        test::saveScreenshot(dialog, chinese ? "feedback_zh.png" : "feedback_en.png");
        // With the focus elsewhere the question's hint shows too.
        field(dialog, "Email")->setFocus();
        ASSERT_TRUE(test::waitFor([&] { return field(dialog, "Question")->dimShown(); }, 5000));
        test::saveScreenshot(dialog, chinese ? "feedback_hints_zh.png" : "feedback_hints_en.png");
        // Two lines of question and a typed attachment list with a ';' inside a name, to show the
        // filled state.
        field(dialog, "Question")->setPlainText(QStringLiteral("A question\nover two lines"));
        field(dialog, "Attachments")->setPlainText(QStringLiteral("/home/user/valkyn log; 1.txt;/tmp/b.bin;"));
        test::saveScreenshot(dialog, chinese ? "feedback_filled_zh.png" : "feedback_filled_en.png");
        // The not-sent messages as the message box shows them, with its warning icon.
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Valkyn"),
                        CDlg_AdviceBack::failedText(ServiceFault(ServiceFaultKind::NoAnswer,
                                                                 "Failed to connect to 127.0.0.1 port 1 after 0 ms: "
                                                                 "Couldn't connect to server")),
                        QMessageBox::Ok, &dialog);
        // show() rather than exec(), so the test goes on to take the screenshot while the box is
        // open.
        box.show();
        test::saveScreenshot(box, chinese ? "feedback_failed_zh.png" : "feedback_failed_en.png");
        // A NoAddress fault with PublicBaseVariable names the public address variable, as the
        // failure in TheMissingAddressIsNamed does.
        QMessageBox noAddress(QMessageBox::Warning, QStringLiteral("Valkyn"),
                              CDlg_AdviceBack::failedText(ServiceFault(ServiceFaultKind::NoAddress, PublicBaseVariable)),
                              QMessageBox::Ok, &dialog);
        noAddress.show();
        test::saveScreenshot(noAddress, chinese ? "feedback_no_public_address_zh.png"
                                                : "feedback_no_public_address_en.png");
    }
}

} // namespace
} // namespace valkyn
