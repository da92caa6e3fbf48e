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

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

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

    // The service offers `package` under the name, or nothing when `offer` is false.
    void offer(const std::string& package, bool withOffer = true, std::int64_t announcedSize = -1)
    {
        server.onPost(EnvPath, [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
        server.onPost(CheckPath, [this, withOffer, size = announcedSize < 0 ? package.size() : announcedSize,
                                  hash = sha256Hex(package.data(), package.size())](const httplib::Request&, httplib::Response& res) {
            if (!withOffer) {
                res.set_content(R"({"code":200,"data":{}})", "application/json");
                return;
            }
            res.set_content(R"({"data":{"updatePackage":{"swCode":1,"fileSize":)" + std::to_string(size)
                                + R"(,"fileHash":")" + hash + R"(","softId":"7","abDwUrl":")" + server.origin()
                                + R"(/pkg/valkyn-1.2.0.7z","fileName":"valkyn-1.2.0.7z","feature":"f","version":"V1.2.0"}}})",
                            "application/json");
        });
        server.onGet("/pkg/valkyn-1.2.0.7z", [this, package](const httplib::Request&, httplib::Response& res) {
            ++downloads;
            if (failDownloads > 0) {
                --failDownloads;
                res.status = 404;
                return;
            }
            res.set_content(package, "application/octet-stream");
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
};

TEST_F(UpdateDialog, WithoutBaseAddressesOpensAndSaysNoUpdateWithoutSending)
{
    CDlg_Update dialog(nullptr, target());
    EXPECT_EQ(child<QLabel>(dialog, "CurrentVersion")->text(), QStringLiteral("V1.1.0"));
    EXPECT_EQ(child<QLabel>(dialog, "LatestVersion")->text(), QStringLiteral("V1.1.0"));
    EXPECT_EQ(child<QLabel>(dialog, "Message")->text(), QStringLiteral("It is currently the latest version!"));
    EXPECT_FALSE(child<QLabel>(dialog, "Message")->isHidden());
    EXPECT_FALSE(child<QPushButton>(dialog, "UpdateButton")->isEnabled());
    EXPECT_TRUE(child<QProgressBar>(dialog, "Progress")->isHidden());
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
    ASSERT_TRUE(test::waitWithEvents([&] { return !dialog.downloading(); }));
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
    ASSERT_TRUE(test::waitWithEvents([&] { return !dialog.downloading(); }));
    EXPECT_TRUE(plans.empty());
}

TEST_F(UpdateDialog, AFailedDownloadLeavesTheButtonForASecondPress)
{
    failDownloads = 1;
    offer("package bytes");
    CDlg_Update dialog(nullptr, target());
    QPushButton* update = child<QPushButton>(dialog, "UpdateButton");
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(test::waitWithEvents([&] { return !dialog.downloading(); }));
    EXPECT_EQ(downloads.load(), 1);
    EXPECT_TRUE(update->isEnabled());
    EXPECT_EQ(child<QLabel>(dialog, "Percentage")->text(), QStringLiteral("0%"));
    EXPECT_TRUE(updateLog().empty()); // nothing was installed or tried

    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(test::waitWithEvents([&] { return !dialog.downloading(); }));
    EXPECT_EQ(downloads.load(), 2);
    EXPECT_EQ(child<QLabel>(dialog, "Percentage")->text(), QStringLiteral("100%"));
}

TEST_F(UpdateDialog, DownloadsChecksInstallsIntoTheProgramFolderAndRestarts)
{
    const fs::path marker = work / "restarted.txt";
    test::TempDir packer("valkyn-packer");
    const fs::path made = test::makePackage(packer, "p.7z",
                                            {{"standin", test::standInScript(marker, "V1.2.0 started")},
                                             {"share/notes \"1\".txt", "new notes"}});
    // The archiver keeps the mode bits: the new program must be executable.
    offer(TempDir::readFile(made));
    work.writeFile("program/standin", "#!/bin/sh\nexit 0\n");
    work.writeFile("program/share/notes \"1\".txt", "old notes");

    CDlg_Update dialog(nullptr, target());
    QTest::mouseClick(child<QPushButton>(dialog, "UpdateButton"), Qt::LeftButton);
    ASSERT_TRUE(test::waitWithEvents([&] { return !dialog.downloading(); }));
    ASSERT_EQ(plans.size(), 1u) << updateLog();
    const InstallPlan& plan = plans[0];
    EXPECT_EQ(plan.programDir, work / "program");
    EXPECT_EQ(plan.restart, work / "program" / "standin");
    // The program folder is untouched until the installer runs.
    EXPECT_EQ(TempDir::readFile(work / "program/share/notes \"1\".txt"), "old notes");

    ASSERT_TRUE(runInstaller(plan, installer)) << updateLog();
    EXPECT_EQ(TempDir::readFile(work / "program/share/notes \"1\".txt"), "new notes");
    ASSERT_TRUE(test::waitFor([&] { return TempDir::readFile(marker) == "V1.2.0 started\n"; })) << updateLog();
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
    ASSERT_TRUE(test::waitWithEvents([&] { return !dialog.downloading(); }));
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

TEST_F(UpdateDialog, ScreenshotsInBothLanguages)
{
    offer("package bytes");
    for (const bool chinese : {false, true}) {
        bIsChinese = chinese;
        CDlg_Update offered(nullptr, target());
        offered.show();
        QTest::mouseClick(child<QPushButton>(offered, "UpdateButton"), Qt::LeftButton);
        ASSERT_TRUE(test::waitWithEvents([&] { return !offered.downloading(); }));
        test::saveScreenshot(offered, chinese ? "update_zh.png" : "update_en.png");
        setServiceBaseUrls("", "");
        CDlg_Update latest(nullptr, target());
        latest.show();
        test::saveScreenshot(latest, chinese ? "update_latest_zh.png" : "update_latest_en.png");
        installer.runningAsRoot = [] { return true; };
        setServiceBaseUrls(server.base(), server.base());
        CDlg_Update refused(nullptr, target());
        refused.show();
        QTest::mouseClick(child<QPushButton>(refused, "UpdateButton"), Qt::LeftButton);
        test::saveScreenshot(refused, chinese ? "update_refused_zh.png" : "update_refused_en.png");
        installer.runningAsRoot = [] { return false; };
    }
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
    EXPECT_EQ(sys::runProcess(VALKYN_PROGRAM, {InstallerModeArgument, "relative"}, std::chrono::minutes(2)).exitCode, 2);
}

} // namespace
} // namespace valkyn
