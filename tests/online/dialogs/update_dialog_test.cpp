// The update dialog against the loopback test server: the version check, the progress of a
// download, a failed download and a second press, and an installation into a temporary program
// folder that starts the program again; and the installer mode of the program itself.
#include "online_dialog_env.h"

#include "../package_fixture.h"

#include "online/dialogs/dlg_update.h"
#include "online/online_service_client.h"
#include "online/package_file.h"
#include "online/update_installer.h"
#include "platform/sys/child_process.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <sched.h>
#include <unistd.h>

namespace valkyn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const char* const EnvPath = "/prod-api/openapi/sw/updateEnvInfo";
const char* const CheckPath = "/prod-api/openapi/sw/checkSwVersion";

class UpdateDialog : public test::OnlineDialogTest {
protected:
    UpdateDialog()
    {
        fs::create_directories(work / "program");
        installer.runningAsRoot = [] { return false; };
        installer.closeWait = std::chrono::milliseconds(3000);
        installer.startInstaller = [this](const InstallPlan& plan) {
            plans.push_back(plan);
            return true;
        };
        setInstallerEnvironment(&installer);
    }
    ~UpdateDialog() override { setInstallerEnvironment(nullptr); }

    // What the service answers; the handlers read it at each request, so that a test may change
    // it between dialogs.
    struct Answers {
        std::string package;
        bool withOffer = true;
        std::int64_t announcedSize = -1; // negative: the package's size
        std::string hash;                // empty: the package's SHA-256
        int checkStatus = 200;
        std::string checkBody; // not empty: the version check's answer as it stands
    };

    // An offer of the package, announced with this size and hash (the package's own by default).
    static Answers offering(std::string package, std::int64_t announcedSize = -1, std::string hash = {})
    {
        return {std::move(package), true, announcedSize, std::move(hash), 200, {}};
    }

    void setAnswers(Answers a)
    {
        // The digest is made here, once: a handler must answer well within the client's time-out.
        if (a.hash.empty())
            a.hash = sha256Hex(a.package.data(), a.package.size());
        if (a.announcedSize < 0)
            a.announcedSize = static_cast<std::int64_t>(a.package.size());
        auto fresh = std::make_shared<const Answers>(std::move(a));
        std::lock_guard lock(state->mutex);
        state->answers = std::move(fresh);
    }

    // What the handlers share with the test; they hold it themselves, as they may still run while
    // the test's members are destroyed.
    struct AnswerState {
        std::mutex mutex;
        std::shared_ptr<const Answers> answers = std::make_shared<const Answers>();
        std::shared_ptr<const Answers> current()
        {
            std::lock_guard lock(mutex);
            return answers;
        }
    };

    // The service offers `package` under the name, or nothing when `offer` is false.
    void offer(const std::string& package, bool withOffer = true, std::int64_t announcedSize = -1)
    {
        setAnswers({package, withOffer, announcedSize, {}, 200, {}});
        server.onPost(EnvPath, [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        server.onPost(CheckPath, [this, state = state](const httplib::Request&, httplib::Response& res) {
            const std::shared_ptr<const Answers> a = state->current();
            res.status = a->checkStatus;
            if (!a->checkBody.empty()) {
                res.set_content(a->checkBody, "application/json");
                return;
            }
            if (!a->withOffer) {
                res.set_content(R"({"code":200,"data":{}})", "application/json");
                return;
            }
            res.set_content(
                R"({"data":{"updatePackage":{"swCode":1,"fileSize":)" + std::to_string(a->announcedSize) +
                    R"(,"fileHash":")" + a->hash + R"(","softId":"7","abDwUrl":")" + server.origin() +
                    R"(/pkg/valkyn-1.2.0.7z","fileName":"valkyn-1.2.0.7z","feature":"f","version":"V1.2.0"}}})",
                "application/json");
        });
        server.onGet("/pkg/valkyn-1.2.0.7z", [this, state = state](const httplib::Request&, httplib::Response& res) {
            ++downloads;
            if (failDownloads > 0) {
                --failDownloads;
                res.status = 404;
                return;
            }
            res.set_content(state->current()->package, "application/octet-stream");
        });
        serve();
    }

    CDlg_Update::Target target() const { return {QString::fromStdString((work / "program" / "standin").string())}; }

    template <class T>
    static T* child(const QWidget& dialog, const char* name)
    {
        return dialog.findChild<T*>(QString::fromLatin1(name));
    }

    std::string updateLog() const { return TempDir::readFile(valkyn::TempFolder() / UpdateLogName); }

    TempDir work{"valkyn-update-dialog"};
    InstallerEnvironment installer;
    std::vector<InstallPlan> plans;
    std::atomic<int> downloads{0};
    std::atomic<int> failDownloads{0};
    std::shared_ptr<AnswerState> state = std::make_shared<AnswerState>();
};

// The message line is shown and holds the text (see expectShownText).
void expectMessage(const QWidget& dialog, const QString& expected)
{
    const QLabel* message = dialog.findChild<QLabel*>(QStringLiteral("Message"));
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->isHidden());
    test::expectShownText(message->text(), expected);
}

TEST_F(UpdateDialog, WithoutBaseAddressesOpensAndSaysTheCheckCouldNotBeMadeWithoutSending)
{
    CDlg_Update dialog(nullptr, target());
    EXPECT_EQ(child<QLabel>(dialog, "CurrentVersion")->text(), QStringLiteral("V1.1.0"));
    EXPECT_EQ(child<QLabel>(dialog, "LatestVersion")->text(), QString()) << "no answer names no version";
    expectMessage(dialog, QStringLiteral(
                              "Could not check for updates: no local network service address is set (VALKYN_SERVICE_LAN_BASE)."));
    EXPECT_FALSE(child<QPushButton>(dialog, "UpdateButton")->isEnabled());
    EXPECT_TRUE(child<QProgressBar>(dialog, "Progress")->isHidden());
}

// Only an answer that offers nothing says "no update" and shows the program's own version as the
// newest; a check that could not be made says why and shows no newest version.
struct CheckCase {
    const char* name;
    const char* base; // "": no address; nullptr: the test server
    int status;
    const char* body;    // "": an offer of the package
    const char* english; // the message; a final "…" compares the beginning only
    const char* chinese;
    const char* latest; // the newest version shown
};

TEST_F(UpdateDialog, TheMessageSaysWhetherTheCheckWasMadeAndWhyNot)
{
    const CheckCase cases[] = {
        {"noAddress", "", 200, "",
         "Could not check for updates: no local network service address is set (VALKYN_SERVICE_LAN_BASE).",
         "无法检查更新：未设置局域网服务地址（VALKYN_SERVICE_LAN_BASE）。", ""},
        {"unreachable", "http://127.0.0.1:1/prod-api", 200, "", "Could not check for updates: the connection failed (…",
         "无法检查更新：连接失败（…", ""},
        {"status500", nullptr, 500, R"({"code":500})",
         "Could not check for updates: the service answered with status 500.", "无法检查更新：服务应答状态 500。", ""},
        {"status503", nullptr, 503, R"({"data":{}})",
         "Could not check for updates: the service answered with status 503.", "无法检查更新：服务应答状态 503。", ""},
        {"notJson", nullptr, 200, "<html>busy</html>",
         "Could not check for updates: the service's answer cannot be read.", "无法检查更新：无法识别服务的应答。", ""},
        {"noData", nullptr, 200, R"({"code":200})", "Could not check for updates: the service's answer cannot be read.",
         "无法检查更新：无法识别服务的应答。", ""},
        {"offerWithoutName", nullptr, 200,
         R"({"data":{"updatePackage":{"swCode":1,"fileSize":1,"fileHash":"a","softId":"s","abDwUrl":"http://127.0.0.1/p","feature":"f","version":"V2"}}})",
         "Could not check for updates: the service's answer cannot be read.", "无法检查更新：无法识别服务的应答。", ""},
        {"noOffer", nullptr, 200, R"({"code":200,"data":{}})", "It is currently the latest version!",
         "当前已是最新版本！", "V1.1.0"},
        {"swCodeZero", nullptr, 200, R"({"data":{"updatePackage":{"swCode":0}}})",
         "It is currently the latest version!", "当前已是最新版本！", "V1.1.0"},
    };
    offer("package bytes");
    for (const CheckCase& c : cases) {
        for (const bool chinese : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (chinese ? " zh" : " en"));
            bIsChinese = chinese;
            useBase(c.base);
            setAnswers({"package bytes", true, -1, {}, c.status, c.body});
            CDlg_Update dialog(nullptr, target());
            expectMessage(dialog, QString::fromUtf8(chinese ? c.chinese : c.english));
            EXPECT_EQ(child<QLabel>(dialog, "LatestVersion")->text(), QString::fromLatin1(c.latest));
            EXPECT_FALSE(child<QPushButton>(dialog, "UpdateButton")->isEnabled());
        }
    }
}

// A download or an installation that fails says so in the dialog, and why.
TEST_F(UpdateDialog, AFailedDownloadOrInstallationSaysWhy)
{
    test::TempDir packer("valkyn-packer");
    const std::string good = TempDir::readFile(test::makePackage(packer, "good.7z", {{"standin", "new"}}));
    const fs::path bad = test::makePackage(packer, "bad.7z", {{"standin", "new"}, {"x.txt", "x"}});
    test::renameInPackage(bad, "x.txt", "../../escaped.txt");
    const std::string dotdot = TempDir::readFile(bad);
    const std::string size = std::to_string(good.size());
    struct FailureCase {
        const char* name;
        Answers answers;
        int failedDownloads;
        bool installerStarts;
        std::string english;
        std::string chinese;
    };
    const FailureCase cases[] = {
        {"notFound", offering(good), 1, true, "Download update package failed: the service answered with status 404.",
         "下载更新包失败：服务应答状态 404。"},
        {"shorter", offering(good, static_cast<std::int64_t>(good.size()) + 10), 0, true,
         "Download update package failed: the package's size does not match (" + std::to_string(good.size() + 10) +
             " bytes announced, " + size + " received).",
         "下载更新包失败：更新包大小不符（应为 " + std::to_string(good.size() + 10) + " 字节，收到 " + size +
             " 字节）。"},
        {"hash", offering(good, -1, std::string(64, 'a')), 0, true,
         "Download update package failed: the package's SHA-256 does not match.",
         "下载更新包失败：更新包的 SHA-256 校验值不符。"},
        {"dotdot", offering(dotdot), 0, true,
         "The update was not installed: the package was refused (the package holds a \"..\" component: ../../escaped.txt).",
         "更新未安装：更新包被拒绝（the package holds a \"..\" component: ../../escaped.txt）。"},
        {"installer", offering(good), 0, false, "The update was not installed: the installer cannot be started.",
         "更新未安装：无法启动安装程序。"},
    };
    offer(good);
    work.writeFile("program/standin", "old");
    for (const FailureCase& c : cases) {
        for (const bool chinese : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (chinese ? " zh" : " en"));
            bIsChinese = chinese;
            setAnswers(c.answers);
            failDownloads = c.failedDownloads;
            installer.startInstaller = [&, starts = c.installerStarts](const InstallPlan& plan) {
                plans.push_back(plan);
                return starts;
            };
            CDlg_Update dialog(nullptr, target());
            QPushButton* update = child<QPushButton>(dialog, "UpdateButton");
            ASSERT_TRUE(update->isEnabled());
            QTest::mouseClick(update, Qt::LeftButton);
            ASSERT_TRUE(test::waitFor([&] { return !dialog.downloading(); }));
            expectMessage(dialog, QString::fromStdString(chinese ? c.chinese : c.english));
            EXPECT_TRUE(update->isEnabled()); // the user may try again
            EXPECT_EQ(TempDir::readFile(work / "program/standin"), "old");
            EXPECT_FALSE(fs::exists(valkyn::TempFolder() / "valkyn-1.2.0.7z"));
        }
    }
}

TEST_F(UpdateDialog, NoOfferShowsTheCurrentVersionTwiceAfterReportingTheEnvironment)
{
    offer("", false);
    CDlg_Update dialog(nullptr, target());
    EXPECT_EQ(child<QLabel>(dialog, "LatestVersion")->text(), QStringLiteral("V1.1.0"));
    EXPECT_FALSE(child<QPushButton>(dialog, "UpdateButton")->isEnabled());
    const auto env = requestsTo(EnvPath);
    ASSERT_EQ(env.size(), 1u);
    EXPECT_NE(env[0].body.find("\"osType\":\t\"LINUX\""), std::string::npos) << env[0].body;
    const auto check = requestsTo(CheckPath);
    ASSERT_EQ(check.size(), 1u);
    EXPECT_NE(check[0].body.find("\"osType\":\t\"LINUX\""), std::string::npos) << check[0].body;
    EXPECT_EQ(server.hits().size(), 2u);
}

TEST_F(UpdateDialog, ALargePackageShowsPercentagesThatNeverFallBack)
{
    std::string package(30'000'000, '\0');
    for (std::size_t i = 0; i < package.size(); i += 4096)
        package[i] = static_cast<char>(i / 4096);
    offer(package);
    CDlg_Update dialog(nullptr, target());
    dialog.show();
    EXPECT_TRUE(child<QLabel>(dialog, "Message")->isHidden());
    EXPECT_EQ(child<QLabel>(dialog, "LatestVersion")->text(), QStringLiteral("V1.2.0"));
    QPushButton* update = child<QPushButton>(dialog, "UpdateButton");
    ASSERT_TRUE(update->isEnabled());

    std::vector<int> values;
    QObject::connect(child<QProgressBar>(dialog, "Progress"), &QProgressBar::valueChanged,
                     [&](int v) { values.push_back(v); });
    QTest::mouseClick(update, Qt::LeftButton);
    EXPECT_FALSE(child<QProgressBar>(dialog, "Progress")->isHidden());
    // The dialog does not close while the package arrives.
    dialog.reject();
    EXPECT_TRUE(dialog.isVisible());
    ASSERT_TRUE(test::waitFor([&] { return !dialog.downloading(); }));
    ASSERT_FALSE(values.empty());
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_GE(values.front(), 0);
    EXPECT_EQ(values.back(), 100);
    EXPECT_EQ(child<QLabel>(dialog, "Percentage")->text(), QStringLiteral("100%"));
    // No archive: the package is refused, nothing is started, and the download is removed.
    EXPECT_TRUE(plans.empty());
    EXPECT_NE(updateLog().find("refused"), std::string::npos) << updateLog();
    EXPECT_FALSE(fs::exists(valkyn::TempFolder() / "valkyn-1.2.0.7z"));
}

TEST_F(UpdateDialog, AnOfferOfSizeZeroShowsZeroPercentWithoutFault)
{
    offer("");
    CDlg_Update dialog(nullptr, target());
    QTest::mouseClick(child<QPushButton>(dialog, "UpdateButton"), Qt::LeftButton);
    EXPECT_EQ(child<QLabel>(dialog, "Percentage")->text(), QStringLiteral("0%"));
    ASSERT_TRUE(test::waitFor([&] { return !dialog.downloading(); }));
    EXPECT_TRUE(plans.empty());
}

TEST_F(UpdateDialog, AFailedDownloadLeavesTheButtonForASecondPress)
{
    failDownloads = 1;
    offer("package bytes");
    CDlg_Update dialog(nullptr, target());
    QPushButton* update = child<QPushButton>(dialog, "UpdateButton");
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(test::waitFor([&] { return !dialog.downloading(); }));
    EXPECT_EQ(downloads.load(), 1);
    EXPECT_TRUE(update->isEnabled());
    EXPECT_EQ(child<QLabel>(dialog, "Percentage")->text(), QStringLiteral("0%"));
    EXPECT_TRUE(updateLog().empty()); // nothing was installed or tried

    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(test::waitFor([&] { return !dialog.downloading(); }));
    EXPECT_EQ(downloads.load(), 2);
    EXPECT_EQ(child<QLabel>(dialog, "Percentage")->text(), QStringLiteral("100%"));
}

TEST_F(UpdateDialog, DownloadsChecksInstallsIntoTheProgramFolderAndRestarts)
{
    const fs::path marker = work / "restarted.txt";
    test::TempDir packer("valkyn-packer");
    const fs::path made = test::makePackage(
        packer, "p.7z",
        {{"standin", test::standInScript(marker, "V1.2.0 started")}, {"share/notes \"1\".txt", "new notes"}});
    // The archiver keeps the mode bits: the new program must be executable.
    offer(TempDir::readFile(made));
    work.writeFile("program/standin", "#!/bin/sh\nexit 0\n");
    work.writeFile("program/share/notes \"1\".txt", "old notes");

    CDlg_Update dialog(nullptr, target());
    QTest::mouseClick(child<QPushButton>(dialog, "UpdateButton"), Qt::LeftButton);
    ASSERT_TRUE(test::waitFor([&] { return !dialog.downloading(); }));
    ASSERT_EQ(plans.size(), 1u) << updateLog();
    const InstallPlan& plan = plans[0];
    EXPECT_EQ(plan.programDir, work / "program");
    EXPECT_EQ(plan.restart, work / "program" / "standin");
    // The program folder is untouched until the installer runs.
    EXPECT_EQ(TempDir::readFile(work / "program/share/notes \"1\".txt"), "old notes");

    ASSERT_TRUE(runInstaller(plan, installer)) << updateLog();
    EXPECT_EQ(TempDir::readFile(work / "program/share/notes \"1\".txt"), "new notes");
    ASSERT_TRUE(test::pollUntil([&] { return TempDir::readFile(marker) == "V1.2.0 started\n"; })) << updateLog();
    EXPECT_FALSE(fs::exists(plan.package));
    EXPECT_FALSE(fs::exists(plan.staging));
}

TEST_F(UpdateDialog, ABadPackageChangesNothing)
{
    test::TempDir packer("valkyn-packer");
    const fs::path made = test::makePackage(packer, "p.7z", {{"standin", "new"}, {"x.txt", "x"}});
    test::renameInPackage(made, "x.txt", "../../escaped.txt");
    offer(TempDir::readFile(made));
    work.writeFile("program/standin", "old");
    CDlg_Update dialog(nullptr, target());
    QTest::mouseClick(child<QPushButton>(dialog, "UpdateButton"), Qt::LeftButton);
    ASSERT_TRUE(test::waitFor([&] { return !dialog.downloading(); }));
    EXPECT_TRUE(plans.empty());
    EXPECT_EQ(TempDir::readFile(work / "program/standin"), "old");
    EXPECT_NE(updateLog().find("\"..\""), std::string::npos) << updateLog();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(valkyn::TempFolder()))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{UpdateLogName});
}

TEST_F(UpdateDialog, AFolderThatCannotBeUpdatedIsNamedInTheDialogBeforeAnyDownload)
{
    offer("package bytes");
    installer.runningAsRoot = [] { return true; };
    CDlg_Update dialog(nullptr, target());
    QTest::mouseClick(child<QPushButton>(dialog, "UpdateButton"), Qt::LeftButton);
    EXPECT_FALSE(dialog.downloading());
    EXPECT_EQ(child<QLabel>(dialog, "Message")->text(), CDlg_Update::rootRefusalText());
    EXPECT_FALSE(child<QLabel>(dialog, "Message")->isHidden());
    EXPECT_EQ(downloads.load(), 0);
}

// With only the local network's address set on a machine that reaches the internet, the check goes
// to the public address: the message names that one, and the variable that sets it.
TEST_F(UpdateDialog, TheMissingAddressIsNamed)
{
    offer("package bytes");
    setServiceBaseUrls(server.base(), "");
    sys::setConnectivityProbe([] { return std::optional<bool>(true); });
    for (const bool chinese : {false, true}) {
        bIsChinese = chinese;
        CDlg_Update dialog(nullptr, target());
        expectMessage(dialog,
                      chinese ? QStringLiteral("无法检查更新：未设置公网服务地址（VALKYN_SERVICE_PUBLIC_BASE）。")
                              : QStringLiteral("Could not check for updates: no public service address is set "
                                               "(VALKYN_SERVICE_PUBLIC_BASE)."));
        dialog.show();
        test::saveScreenshot(dialog, chinese ? "update_no_public_address_zh.png" : "update_no_public_address_en.png");
    }
    EXPECT_TRUE(requestsTo(CheckPath).empty());
}

// Runs the process on one processor while it lives, so that a thread that was just started often
// runs to its end before the thread that started it goes on.
class OneProcessor {
public:
    OneProcessor()
    {
        saved_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (saved_ && CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (saved_)
            ::sched_setaffinity(0, sizeof one, &one);
    }
    ~OneProcessor()
    {
        if (saved_)
            ::sched_setaffinity(0, sizeof before_, &before_);
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    cpu_set_t before_{};
    bool saved_ = false;
};

// A download that ends at once (here: a file name that is refused before anything is fetched) is
// ended once: the progress poll stops with it, whenever the download thread ends, even before the
// press that started it has returned.
TEST_F(UpdateDialog, ADownloadThatEndsAtOnceEndsOnce)
{
    const OneProcessor oneProcessor;
    offer("package bytes");
    Answers refusedName = offering("package bytes");
    refusedName.checkBody =
        R"({"data":{"updatePackage":{"swCode":1,"fileSize":13,"fileHash":"a","softId":"7","abDwUrl":")" +
        server.origin() + R"(/pkg/valkyn-1.2.0.7z","fileName":"../valkyn.7z","feature":"f","version":"V1.2.0"}}})";
    setAnswers(refusedName);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        CDlg_Update dialog(nullptr, target());
        dialog.show();
        QTest::mouseClick(child<QPushButton>(dialog, "UpdateButton"), Qt::LeftButton);
        const QTimer* poll = child<QTimer>(dialog, "ProgressPoll");
        ASSERT_TRUE(poll);
        ASSERT_TRUE(test::waitFor([&] { return !dialog.downloading() && !poll->isActive(); }));
        expectMessage(dialog, QStringLiteral("Download update package failed: the package's file name is not a "
                                             "plain file name (../valkyn.7z)."));
    }
    EXPECT_EQ(downloads.load(), 0);
}

TEST_F(UpdateDialog, ScreenshotsInBothLanguages)
{
    offer("package bytes");
    for (const bool chinese : {false, true}) {
        bIsChinese = chinese;
        CDlg_Update offered(nullptr, target());
        offered.show();
        QTest::mouseClick(child<QPushButton>(offered, "UpdateButton"), Qt::LeftButton);
        ASSERT_TRUE(test::waitFor([&] { return !offered.downloading(); }));
        // Not an archive: the dialog says that the update was not installed, and why.
        test::saveScreenshot(offered, chinese ? "update_zh.png" : "update_en.png");
        setAnswers({"package bytes", false, -1, {}, 200, {}});
        CDlg_Update latest(nullptr, target());
        latest.show();
        test::saveScreenshot(latest, chinese ? "update_latest_zh.png" : "update_latest_en.png");
        setAnswers(offering("package bytes", 1000));
        CDlg_Update shorter(nullptr, target());
        shorter.show();
        QTest::mouseClick(child<QPushButton>(shorter, "UpdateButton"), Qt::LeftButton);
        ASSERT_TRUE(test::waitFor([&] { return !shorter.downloading(); }));
        test::saveScreenshot(shorter, chinese ? "update_download_failed_zh.png" : "update_download_failed_en.png");
        setAnswers(offering("package bytes"));
        setServiceBaseUrls("http://127.0.0.1:1/prod-api", "http://127.0.0.1:1/prod-api");
        CDlg_Update unreachable(nullptr, target());
        unreachable.show();
        test::saveScreenshot(unreachable, chinese ? "update_check_failed_zh.png" : "update_check_failed_en.png");
        installer.runningAsRoot = [] { return true; };
        setServiceBaseUrls(server.base(), server.base());
        CDlg_Update refused(nullptr, target());
        refused.show();
        QTest::mouseClick(child<QPushButton>(refused, "UpdateButton"), Qt::LeftButton);
        // Refused before any download: nothing runs on when the screenshot is taken.
        ASSERT_FALSE(refused.downloading());
        expectMessage(refused, CDlg_Update::rootRefusalText());
        test::saveScreenshot(refused, chinese ? "update_refused_zh.png" : "update_refused_en.png");
        installer.runningAsRoot = [] { return false; };
    }
}

// Under the font a Chinese system gives dialogs, whose average character width counts its wide
// glyphs, the dialog keeps its template: 353 units wide, a unit a quarter of its Latin letters, the heading in
// the dialog's own typeface, and the message, the versions, the button and the progress row spread
// evenly over the height, with no empty band under the button.
TEST_F(UpdateDialog, UnderAChineseSystemFontTheDialogKeepsItsTemplate)
{
    QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"));
    const QFont saved = QApplication::font();
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPointSize(9);
    QApplication::setFont(font);
    const QFontMetrics metrics(font);
    const double letter =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0;
    offer("package bytes", false);
    for (const bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        bIsChinese = chinese;
        CDlg_Update dialog(nullptr, target());
        dialog.show();
        QCoreApplication::processEvents();
        // The unit is the letters' average width rounded to whole pixels.
        EXPECT_LE(dialog.width(), 353 * (letter + 0.5) / 4 + 1);
        EXPECT_GE(dialog.width(), 353 * (letter - 0.5) / 4 - 1);
        const QLabel* message = child<QLabel>(dialog, "Message");
        const QLabel* current = child<QLabel>(dialog, "CurrentVersion");
        const QLabel* latest = child<QLabel>(dialog, "LatestVersion");
        const QPushButton* button = child<QPushButton>(dialog, "UpdateButton");
        const QWidget* progress = child<QWidget>(dialog, "Progress");
        EXPECT_EQ(QFontInfo(message->font()).family(), QFontInfo(current->font()).family());
        EXPECT_GT(message->font().pixelSize(), QFontInfo(current->font()).pixelSize());
        const int aboveVersions = current->geometry().top() - message->geometry().bottom();
        const int aboveButton = button->geometry().top() - latest->geometry().bottom();
        const int belowButton = progress->geometry().top() - button->geometry().bottom();
        EXPECT_NEAR(aboveButton, aboveVersions, 2);
        EXPECT_NEAR(belowButton, aboveButton, 2);
        test::saveScreenshot(dialog, chinese ? "update_chinese_font_zh.png" : "update_chinese_font_en.png");
    }
    QApplication::setFont(saved);
}

// The program's own installer mode, started as the update starts it: as root it refuses and
// changes nothing; as another user it installs.
TEST(InstallerMode, TheProgramRunsTheInstallerFromItsArgumentList)
{
    TempDir work("valkyn-installer-mode");
    fs::create_directories(work / "program");
    fs::create_directories(work / "temp");
    work.writeFile("program/a.txt", "old");
    InstallPlan plan;
    plan.log = work / "temp" / UpdateLogName;
    plan.programDir = work / "program";
    plan.programFile = work / "program" / "standin";
    plan.package = test::makePackage(work, "update 1.7z", {{"a.txt", "new"}});
    InstallerEnvironment env;
    env.runningAsRoot = [] { return false; };
    ASSERT_TRUE(prepareUpdateInstall(plan, work / "temp", env)) << TempDir::readFile(plan.log);

    const sys::ProcessOutcome run = sys::runProcess(VALKYN_PROGRAM, installerArguments(plan), std::chrono::minutes(2));
    const std::string log = TempDir::readFile(plan.log);
    if (::geteuid() == 0) {
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(TempDir::readFile(work / "program/a.txt"), "old");
        EXPECT_NE(log.find("does not run as root"), std::string::npos) << log;
    } else {
        EXPECT_EQ(run.exitCode, 0) << log;
        EXPECT_EQ(TempDir::readFile(work / "program/a.txt"), "new");
    }
    EXPECT_FALSE(fs::exists(plan.staging));
    EXPECT_FALSE(fs::exists(plan.package));
    EXPECT_EQ(sys::runProcess(VALKYN_PROGRAM, {InstallerModeArgument, "relative"}, std::chrono::minutes(2)).exitCode,
              2);
}

} // namespace
} // namespace valkyn
