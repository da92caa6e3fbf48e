#include "online/dialogs/dlg_update.h"

#include "engine/app_folders.h"
#include "engine/log.h"
#include "online/dialogs/dialog_units.h"
#include "online/dialogs/language_text.h"
#include "online/dialogs/service_fault_text.h"
#include "online/host_info.h"
#include "online/machine_uid.h"
#include "online/update_installer.h"
#include "platform/ui/dpi_scale.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace valkyn {

namespace {

// How often the progress is shown while the package arrives.
constexpr int ProgressIntervalMs = 10;

} // namespace

QString CDlg_Update::noUpdateText()
{
    return languageText("当前已是最新版本！", "It is currently the latest version!");
}

QString CDlg_Update::checkFailedText(const ServiceFault& fault)
{
    return serviceFaultSentence("无法检查更新", "Could not check for updates", fault);
}

QString CDlg_Update::downloadFailedText(const ServiceFault& fault)
{
    return serviceFaultSentence("下载更新包失败", "Download update package failed", fault);
}

QString CDlg_Update::installFailedText(const ServiceFault& fault)
{
    return serviceFaultSentence("更新未安装", "The update was not installed", fault);
}

QString CDlg_Update::rootRefusalText()
{
    return languageText("以 root 身份运行时不安装更新。", "Updates are not installed while the program runs as root.");
}

QString CDlg_Update::folderRefusalText()
{
    return languageText("程序目录不可写，无法在此安装更新。由系统软件包管理器安装的程序，请通过该管理器更新。",
                        "The program folder cannot be written, so the update cannot be installed here. A program "
                        "installed by the system's package manager is updated through that manager.");
}

CDlg_Update::CDlg_Update(QWidget* parent, Target target)
    : QDialog(parent),
      programFile_(target.programFile.isEmpty() ? QCoreApplication::applicationFilePath() : target.programFile)
{
    setObjectName(QStringLiteral("UpdateDlg"));
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("Message"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    currentLabel_ = new QLabel(this);
    currentLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    current_ = new QLabel(this);
    current_->setObjectName(QStringLiteral("CurrentVersion"));
    latestLabel_ = new QLabel(this);
    latestLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    latest_ = new QLabel(this);
    latest_->setObjectName(QStringLiteral("LatestVersion"));
    update_ = new QPushButton(this);
    update_->setObjectName(QStringLiteral("UpdateButton"));
    update_->setAutoDefault(false);
    progressLabel_ = new QLabel(this);
    progressLabel_->setObjectName(QStringLiteral("ProgressLabel"));
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("Progress"));
    progress_->setTextVisible(false);
    percent_ = new QLabel(this);
    percent_->setObjectName(QStringLiteral("Percentage"));
    percent_->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("100%")) + 4);
    poll_ = new QTimer(this);
    poll_->setObjectName(QStringLiteral("ProgressPoll"));
    poll_->setInterval(ProgressIntervalMs);
    connect(poll_, &QTimer::timeout, this, &CDlg_Update::showProgress);
    connect(update_, &QPushButton::clicked, this, &CDlg_Update::OnBnClickedUpdate);

    // The rows of the template from the top: the message line, the two versions, the button in the
    // middle and the progress row at the bottom. The height the rows leave is shared out evenly
    // between them, so that no row stands apart from the others.
    auto* layout = new QVBoxLayout(this);
    const QSize margin = dialogUnitsToPixels(*this, 10, 10);
    layout->setContentsMargins(margin.width(), margin.height(), margin.width(), margin.height());
    message_->setMinimumHeight(dialogUnitsToPixels(*this, 0, 18).height());
    layout->addWidget(message_);
    layout->addStretch(1);
    auto* versions = new QGridLayout;
    versions->setColumnStretch(0, 1);
    versions->setColumnStretch(3, 1);
    versions->addWidget(currentLabel_, 0, 1);
    versions->addWidget(current_, 0, 2);
    versions->addWidget(latestLabel_, 1, 1);
    versions->addWidget(latest_, 1, 2);
    layout->addLayout(versions);
    layout->addStretch(1);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    update_->setMinimumSize(dialogUnitsToPixels(*this, 102, 26));
    buttonRow->addWidget(update_);
    buttonRow->addStretch(1);
    layout->addLayout(buttonRow);
    layout->addStretch(1);
    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(progressLabel_);
    progressRow->addWidget(progress_, 1);
    progressRow->addWidget(percent_);
    layout->addLayout(progressRow);
    setMinimumSize(dialogUnitsToPixels(*this, 353, 149));
    // Hidden controls keep their place, as on the dialog's template.
    for (QWidget* w : {static_cast<QWidget*>(message_), static_cast<QWidget*>(progressLabel_),
                       static_cast<QWidget*>(progress_), static_cast<QWidget*>(percent_)}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }

    OnInitDialog();
}

CDlg_Update::~CDlg_Update()
{
    poll_->stop();
    if (worker_.joinable())
        worker_.join();
}

void CDlg_Update::OnInitDialog()
{
    InitTexts();
    CheckVersion();
}

void CDlg_Update::InitTexts()
{
    current_->setText(QString::fromLatin1(AppVersion));
    progressLabel_->hide();
    progress_->hide();
    percent_->hide();
    update_->setEnabled(false);

    // The template's title face is its dialog face: the heading takes the dialog's own typeface,
    // larger, whatever font the system gives the dialog.
    titleFont_ = font();
    titleFont_.setPixelSize(std::max(1, static_cast<int>(18 * DpiScale)));
    titleFont_.setWeight(QFont::Normal);
    titleFont_.setItalic(false);
    titleFont_.setUnderline(false);
    titleFont_.setStrikeOut(false);
    message_->setFont(titleFont_);
    // Room below the last line: the message names environment variables, and a "_" may be drawn
    // below the font's descent.
    message_->setContentsMargins(0, 0, 0, QFontMetrics(titleFont_).descent());
    message_->update();

    progress_->setRange(0, 100);

    setWindowTitle(languageText("检查更新", "Check for updates"));
    currentLabel_->setText(languageText("当前版本：", "Current version:"));
    latestLabel_->setText(languageText("最新版本：", "Latest version:"));
    update_->setText(languageText("更新", "Update"));
    progressLabel_->setText(languageText("更新进度", "Progress:"));
}

void CDlg_Update::CheckVersion()
{
    if (IsInternetConnected())
        client_.setPublicEndpoint(true);
    client_.updateEnvInfo(MachineUid, "0", "0", ServiceOsType, client_.getPcName());
    const std::string version =
        client_.checkSwVersion(MachineUid, "1", "1", ServiceAliasName, AppVersion, ServiceOsType, ServiceLanguage);
    if (version.empty()) {
        // "No update" only for an answer that says so: a check that could not be made says why,
        // and names no newest version, as none was told.
        const bool answered = !client_.lastFault.failed();
        latest_->setText(answered ? QString::fromLatin1(AppVersion) : QString());
        message_->setText(answered ? noUpdateText() : checkFailedText(client_.lastFault));
        message_->show();
    } else {
        message_->hide();
        latest_->setText(QString::fromStdString(version));
        update_->setEnabled(true);
    }
}

void CDlg_Update::OnBnClickedUpdate()
{
    // A press while the package arrives changes nothing: that download goes on.
    if (downloading())
        return;
    const QFileInfo program(programFile_);
    const std::filesystem::path programDir = program.absolutePath().toStdString();
    switch (installRefusal(programDir, installerEnvironment())) {
    case InstallRefusal::Root:
        message_->setText(rootRefusalText());
        message_->show();
        return;
    case InstallRefusal::FolderNotWritable:
        message_->setText(folderRefusalText());
        message_->show();
        return;
    case InstallRefusal::None: break;
    }
    progressLabel_->show();
    progress_->show();
    percent_->show();
    // The message of an earlier try goes when the next one starts.
    message_->hide();
    workFolder_ = TempFolder().string();
    ok_ = false;
    done_ = false;
    progress_->setValue(0);
    percent_->setText(QStringLiteral("0%"));
    // The end of the download is seen by the poll alone, which stops before it ends the download:
    // a download that ends at once (a refused file name, a quick error) is ended once, not again
    // by a poll started after it.
    poll_->start();
    worker_ = std::thread(&CDlg_Update::DownloadWorker, this, workFolder_, std::ref(ok_), std::ref(done_));
}

void CDlg_Update::DownloadWorker(CDlg_Update* dialog, std::string folder, std::atomic<bool>& ok,
                                 std::atomic<bool>& done)
{
    ok = dialog->client_.downloadPackage(std::move(folder));
    done = true;
}

void CDlg_Update::showProgress()
{
    const bool ended = done_.load();
    const std::int64_t size = client_.fileSize;
    const std::int64_t bytes = client_.getDownloadedBytes();
    const int percent = size == 0 ? 0 : static_cast<int>(bytes * 100 / size);
    progress_->setValue(percent);
    percent_->setText(QString::asprintf("%d%%", percent));
    if (ended)
        downloadEnded();
}

void CDlg_Update::downloadEnded()
{
    poll_->stop();
    if (!worker_.joinable())
        return;
    worker_.join();
    if (!ok_) {
        debugTraceText(languageText("下载更新包失败！", "Download update package failed！").toStdString());
        message_->setText(downloadFailedText(client_.lastFault));
        message_->show();
        return;
    }
    progress_->setValue(100);
    percent_->setText(QStringLiteral("100%"));
    const QFileInfo program(programFile_);
    const QString folder = program.absolutePath();
    // On success the installer ends this process a moment later, with SIGTERM, so that it exits in
    // order; the dialog stays open until then.
    if (!client_.installUpdate(program.absoluteFilePath().toStdString(), workFolder_, folder.toStdString(),
                               (folder + QLatin1Char('/') + program.fileName()).toStdString())) {
        message_->setText(installFailedText(client_.lastFault));
        message_->show();
    }
}

void CDlg_Update::reject()
{
    // Not while the package arrives: the download thread uses the dialog's client.
    if (downloading())
        return;
    QDialog::reject();
}

} // namespace valkyn
