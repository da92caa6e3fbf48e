// The installer: it ends the running instances of the program (its own user's, by executable),
// moves the staged package over the program folder with backups, rolls every file back when a
// step fails, starts the program again and removes the package, the staging folder and the
// backups, writing each step to the update log.
#include "package_fixture.h"

#include "online/update_installer.h"

#include <csignal>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace valkyn {
namespace {

using test::makePackage;
using test::pollUntil;
using test::TempDir;
namespace fs = std::filesystem;

// A running copy of a program, started from the program folder, reaped when the test ends.
class RunningInstance {
public:
    RunningInstance(const fs::path& program, std::vector<std::string> arguments)
    {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : arguments_ = std::move(arguments))
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }
    ~RunningInstance()
    {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits for its end and gives the signal that ended it (0 for a normal exit).
    int waitForEnd()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    pid_t pid() const { return pid_; }

private:
    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

InstallerEnvironment testEnvironment()
{
    InstallerEnvironment env;
    env.runningAsRoot = [] { return false; };
    env.closeWait = std::chrono::milliseconds(3000);
    return env;
}

std::string logText(const InstallPlan& plan)
{
    return TempDir::readFile(plan.log);
}

// A program folder with an old program and a package staged for it.
struct InstallFixture : ::testing::Test {
    explicit InstallFixture(const std::string& prefix = "valkyn-install") : work(prefix) {}

    TempDir work;
    InstallPlan plan;

    void SetUp() override
    {
        fs::create_directories(work / "program");
        fs::create_directories(work / "temp");
        plan.log = work / "temp" / UpdateLogName;
        plan.programDir = work / "program";
        plan.programFile = work / "program" / "standin";
        plan.restart = plan.programFile;
    }

    // Packs the files, unpacks them into a fresh staging folder the way the program does.
    void stage(const test::PackageFiles& files)
    {
        const fs::path made = makePackage(work, "update.7z", files);
        plan.package = work / "temp" / "update.7z";
        fs::rename(made, plan.package);
        ASSERT_TRUE(prepareUpdateInstall(plan, work / "temp", testEnvironment())) << logText(plan);
        ASSERT_TRUE(fs::is_directory(plan.staging));
    }

    // Only the log is left in the work folder, and no backup or half-copied file in the program
    // folder.
    void expectCleanedUp()
    {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(work / "temp"))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{UpdateLogName});
        for (const auto& e : fs::recursive_directory_iterator(plan.programDir)) {
            const std::string name = e.path().filename().string();
            EXPECT_NE(name.rfind(".valkyn-", 0), 0u) << e.path();
        }
    }
};

TEST_F(InstallFixture, EndsTheRunningProgramInstallsAndStartsItAgain)
{
    // The old program is a copy of sleep, running; the new one is a script that leaves a marker.
    fs::copy_file("/bin/sleep", plan.programFile);
    work.writeFile("program/keep.txt", "not in the package");
    work.writeFile("program/lib/data.bin", "old data");
    RunningInstance running(plan.programFile, {"300"});
    ASSERT_TRUE(pollUntil([&] { return programInstances(plan.programFile).size() == 1; }));

    const fs::path marker = work / "restarted.txt";
    stage({{"standin", test::standInScript(marker, "new version")},
           {"lib/data.bin", "new data"},
           {"doc/read me \"now\".txt", "notes"}});

    InstallerEnvironment env = testEnvironment();
    ASSERT_TRUE(runInstaller(plan, env)) << logText(plan);

    EXPECT_EQ(running.waitForEnd(), SIGTERM); // asked to close, and it did
    EXPECT_EQ(TempDir::readFile(work / "program/lib/data.bin"), "new data");
    EXPECT_EQ(TempDir::readFile(work / "program/doc/read me \"now\".txt"), "notes");
    EXPECT_EQ(TempDir::readFile(work / "program/keep.txt"), "not in the package");
    EXPECT_TRUE((fs::status(plan.programFile).permissions() & fs::perms::owner_exec) != fs::perms::none);
    ASSERT_TRUE(pollUntil([&] { return TempDir::readFile(marker) == "new version\n"; })) << logText(plan);
    expectCleanedUp();
    EXPECT_NE(logText(plan).find("installed 3 files"), std::string::npos) << logText(plan);
}

// The permission bits of the file.
unsigned modeOf(const fs::path& file)
{
    return static_cast<unsigned>(fs::status(file).permissions()) & 07777u;
}

// A zip whose entries state no Unix mode (as zipfile.writestr makes them, or made on Windows):
// the program it replaces keeps its mode and starts, every file it replaces keeps its own, a new
// file gets 0644.
TEST_F(InstallFixture, AZipWithoutModesKeepsTheModesOfTheFilesItReplaces)
{
    for (const bool madeOnWindows : {false, true}) {
        SCOPED_TRACE(madeOnWindows ? "made on Windows" : "made by zipfile.writestr");
        fs::remove(plan.log);
        fs::remove(work / "program/new.txt");
        work.writeFile("program/standin", "#!/bin/sh\nexit 3\n");
        fs::permissions(plan.programFile, fs::perms(0755));
        work.writeFile("program/lib/private.conf", "old");
        fs::permissions(work / "program/lib/private.conf", fs::perms(0640));

        const fs::path marker = work / (madeOnWindows ? "windows.txt" : "zipfile.txt");
        plan.package = work / "temp" / "update.zip";
        fs::rename(test::makeZipWithoutModes(work, "update.zip",
                                             {{"standin", test::standInScript(marker, "new version")},
                                              {"lib/", ""},
                                              {"lib/private.conf", "new"},
                                              {"new.txt", "new file"}},
                                             madeOnWindows),
                   plan.package);
        ASSERT_TRUE(prepareUpdateInstall(plan, work / "temp", testEnvironment())) << logText(plan);
        ASSERT_TRUE(runInstaller(plan, testEnvironment())) << logText(plan);

        EXPECT_EQ(modeOf(plan.programFile), 0755u);
        EXPECT_EQ(modeOf(work / "program/lib/private.conf"), 0640u);
        EXPECT_EQ(TempDir::readFile(work / "program/lib/private.conf"), "new");
        EXPECT_EQ(modeOf(work / "program/new.txt"), 0644u);
        ASSERT_EQ(logText(plan).find("cannot start"), std::string::npos) << logText(plan);
        EXPECT_TRUE(pollUntil([&] { return TempDir::readFile(marker) == "new version\n"; })) << logText(plan);
        expectCleanedUp();
    }
}

// A mode the package states is installed, whatever the mode of the file it replaces: a tar entry
// of 0755 stays 0755, one of 0600 stays 0600; a zip entry whose mode has no file-type bits, as
// build scripts write them, is installed with its permissions (a setuid bit dropped).
TEST_F(InstallFixture, AModeThePackageStatesIsInstalled)
{
    struct Case {
        const char* package;
        unsigned conf; // the mode the package gives secret.conf
    };
    for (const Case c : {Case{"update.tar", 0600}, Case{"update.zip", 0640}}) {
        SCOPED_TRACE(c.package);
        fs::remove(plan.log);
        work.writeFile("program/standin", "old");
        fs::permissions(plan.programFile, fs::perms(0644));
        work.writeFile("program/secret.conf", "old");
        fs::permissions(work / "program/secret.conf", fs::perms(0644));
        const fs::path marker = work / (std::string(c.package) + ".txt");
        const std::string script = test::standInScript(marker, "new version");
        plan.package = work / "temp" / c.package;
        if (std::string(c.package).ends_with(".tar")) {
            fs::permissions(work.writeFile("src/standin", script), fs::perms(0755));
            fs::permissions(work.writeFile("src/secret.conf", "new"), fs::perms(c.conf));
            fs::rename(test::makeTar(work, c.package, {"standin", "secret.conf"}), plan.package);
        } else {
            fs::rename(test::writeZip(work, c.package,
                                      {{"standin", script, 04755u << 16}, {"secret.conf", "new", c.conf << 16}}),
                       plan.package);
        }
        ASSERT_TRUE(prepareUpdateInstall(plan, work / "temp", testEnvironment())) << logText(plan);
        ASSERT_TRUE(runInstaller(plan, testEnvironment())) << logText(plan);

        EXPECT_EQ(modeOf(plan.programFile), 0755u);
        EXPECT_EQ(modeOf(work / "program/secret.conf"), c.conf);
        EXPECT_TRUE(pollUntil([&] { return TempDir::readFile(marker) == "new version\n"; })) << logText(plan);
        expectCleanedUp();
    }
}

// Made and installed in memory where the system has it: 200,000 tiny files on the disk of a busy
// machine take minutes.
struct ManyFilesInstall : InstallFixture {
    ManyFilesInstall() : InstallFixture(test::inMemoryPrefix("valkyn-install")) {}
};

// A package whose listing (16 MiB) is many times longer than what a collected output keeps: every
// entry is checked, and all of them are installed.
TEST_F(ManyFilesInstall, APackageOfAHundredThousandFilesInstalls)
{
    work.writeFile("src/standin", "new version");
    test::writeManyFiles(work, "many", 100000);
    plan.package = work / "temp" / "update.7z";
    fs::rename(test::packSource(work, "update.7z", {"standin", "many"}), plan.package);
    ASSERT_TRUE(prepareUpdateInstall(plan, work / "temp", testEnvironment())) << logText(plan);
    plan.restart.clear();
    ASSERT_TRUE(runInstaller(plan, testEnvironment())) << logText(plan);
    EXPECT_EQ(TempDir::readFile(plan.programFile), "new version");
    EXPECT_EQ(TempDir::readFile(work / "program/many/f099999"), "x");
    EXPECT_NE(logText(plan).find("installed 100001 files"), std::string::npos) << logText(plan);
    expectCleanedUp();
}

TEST_F(InstallFixture, AnInstanceThatIgnoresTheRequestIsEndedAfterTheWait)
{
    fs::copy_file("/bin/sh", plan.programFile);
    RunningInstance stubborn(plan.programFile, {"-c", "trap '' TERM; while :; do sleep 1; done"});
    ASSERT_TRUE(pollUntil([&] { return programInstances(plan.programFile).size() == 1; }));
    stage({{"standin", "#!/bin/sh\n"}});
    InstallerEnvironment env = testEnvironment();
    env.closeWait = std::chrono::milliseconds(500);
    env.startProgram = [](const fs::path&) { return true; };
    ASSERT_TRUE(runInstaller(plan, env)) << logText(plan);
    EXPECT_EQ(stubborn.waitForEnd(), SIGKILL);
    EXPECT_NE(logText(plan).find("did not close"), std::string::npos);
}

TEST_F(InstallFixture, OtherProgramsAndOtherFilesOfTheSameNameAreLeftRunning)
{
    // A process of another executable (sleep itself) is never ended, whatever its name.
    RunningInstance other("/bin/sleep", {"300"});
    fs::copy_file("/bin/sleep", plan.programFile);
    EXPECT_TRUE(programInstances(plan.programFile).empty());
    EXPECT_TRUE(endProgramInstances(plan.programFile, std::chrono::milliseconds(100), UpdateLog(plan.log)));
    EXPECT_EQ(::kill(other.pid(), 0), 0);
}

TEST_F(InstallFixture, AFailureMidwayPutsEveryFileBack)
{
    work.writeFile("program/a.txt", "old a");
    // A folder stands where the package has a file: that file cannot be put in place.
    work.writeFile("program/b.txt/inside", "in the way");
    stage({{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}, {"sub/d.txt", "new d"}});
    InstallerEnvironment env = testEnvironment();
    int restarts = 0;
    env.startProgram = [&](const fs::path&) { return ++restarts, true; };
    EXPECT_FALSE(runInstaller(plan, env));
    EXPECT_EQ(TempDir::readFile(work / "program/a.txt"), "old a");
    EXPECT_EQ(TempDir::readFile(work / "program/b.txt/inside"), "in the way");
    EXPECT_FALSE(fs::exists(work / "program/c.txt"));
    EXPECT_FALSE(fs::exists(work / "program/sub"));
    EXPECT_EQ(restarts, 1); // the old program is started again
    expectCleanedUp();
    EXPECT_NE(logText(plan).find("rolling back"), std::string::npos) << logText(plan);
}

// A write that the system refuses (here past a file-size limit, EFBIG; on a full disk ENOSPC) is
// logged with the system's own reason, not as an input/output error.
TEST_F(InstallFixture, AFailedCopyLogsTheSystemsReasonAndPutsEveryFileBack)
{
    work.writeFile("program/a.txt", "old a");
    stage({{"a.txt", "new a"}, {"big.bin", std::string(1 << 20, 'b')}});
    InstallerEnvironment env = testEnvironment();
    env.startProgram = [](const fs::path&) { return true; };
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool installed = runInstaller(plan, env);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(installed);
    const std::string log = logText(plan);
    EXPECT_NE(log.find("cannot copy big.bin: " + std::string(std::strerror(EFBIG))), std::string::npos) << log;
    EXPECT_EQ(log.find(std::strerror(EIO)), std::string::npos) << log;
    EXPECT_EQ(TempDir::readFile(work / "program/a.txt"), "old a");
    EXPECT_FALSE(fs::exists(work / "program/big.bin"));
    expectCleanedUp();
}

// A program folder refused before unpacking: the downloaded package goes with the staging folder.
TEST_F(InstallFixture, ARefusalBeforeUnpackingRemovesTheDownloadedPackage)
{
    for (const bool asRoot : {false, true}) {
        SCOPED_TRACE(asRoot ? "root" : "folder that cannot be written");
        plan.programDir = asRoot ? work / "program" : work / "no such folder";
        plan.package = work / "temp" / "update.7z";
        fs::rename(makePackage(work, "update.7z", {{"a.txt", "new a"}}), plan.package);
        InstallerEnvironment env = testEnvironment();
        env.runningAsRoot = [asRoot] { return asRoot; };
        EXPECT_FALSE(prepareUpdateInstall(plan, work / "temp", env));
        plan.programDir = work / "program";
        expectCleanedUp();
        EXPECT_NE(logText(plan).find(asRoot ? "never installed by root" : "cannot be written"), std::string::npos)
            << logText(plan);
    }
}

TEST_F(InstallFixture, RefusesToRunAsRootAndChangesNothing)
{
    work.writeFile("program/a.txt", "old a");
    stage({{"a.txt", "new a"}});
    InstallerEnvironment env = testEnvironment();
    env.runningAsRoot = [] { return true; };
    int restarts = 0;
    env.startProgram = [&](const fs::path&) { return ++restarts, true; };
    EXPECT_FALSE(runInstaller(plan, env));
    EXPECT_EQ(TempDir::readFile(work / "program/a.txt"), "old a");
    EXPECT_EQ(restarts, 0);
    EXPECT_NE(logText(plan).find("root"), std::string::npos);
    EXPECT_EQ(installRefusal(plan.programDir, env), InstallRefusal::Root);
}

TEST_F(InstallFixture, ARefusedPackageIsRemovedWithItsStagingFolder)
{
    plan.package = work / "temp" / "update.7z";
    work.writeFile("temp/update.7z", "no archive");
    EXPECT_FALSE(prepareUpdateInstall(plan, work / "temp", testEnvironment()));
    expectCleanedUp();
    EXPECT_NE(logText(plan).find("refused"), std::string::npos);
}

TEST_F(InstallFixture, AFolderThatCannotBeWrittenIsRefused)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write any folder";
    fs::permissions(plan.programDir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(installRefusal(plan.programDir, testEnvironment()), InstallRefusal::FolderNotWritable);
    fs::permissions(plan.programDir, fs::perms::owner_all);
}

TEST(InstallerArguments, GoThroughTheArgumentListUnchanged)
{
    InstallPlan plan{"/t/log", "/t/pkg 1.7z", "/t/staging \"x\"", "/opt/va lkyn", "/opt/va lkyn/valkyn;rm -rf", ""};
    const std::vector<std::string> arguments = installerArguments(plan);
    ASSERT_EQ(arguments.front(), InstallerModeArgument);
    const auto back = parseInstallerArguments(arguments);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->programFile, plan.programFile);
    EXPECT_EQ(back->staging, plan.staging);
    EXPECT_TRUE(back->restart.empty());

    std::vector<std::string> relative = arguments;
    relative[3] = "staging";
    EXPECT_FALSE(parseInstallerArguments(relative));
    std::vector<std::string> shorter(arguments.begin(), arguments.end() - 1);
    EXPECT_FALSE(parseInstallerArguments(shorter));
}

TEST(UpdateLog, IsTakenOnceLineByLine)
{
    TempDir work("valkyn-log");
    const UpdateLog log(work / UpdateLogName);
    log.write("first");
    log.write("second");
    const auto lines = takeUpdateLog(work / UpdateLogName);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" second"), std::string::npos);
    EXPECT_TRUE(takeUpdateLog(work / UpdateLogName).empty());
}

} // namespace
} // namespace valkyn
