#include "app/talvix_app.h"

#include "app/about_dlg.h"
#include "app/app_state.h"
#include "app/child_frame.h"
#include "app/dialog_hooks.h"
#include "app/dlg_setting.h"
#include "app/failure_report.h"
#include "app/main_frame.h"
#include "app/talvix_doc.h"
#include "app/talvix_view.h"
#include "app/title_rule.h"
#include "app/update_log_report.h"
#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/endpoint_registry.h"
#include "engine/log.h"
#include "engine/text_utils.h"
#include "online/dialogs/dlg_advice_back.h"
#include "online/dialogs/dlg_update.h"
#include "online/machine_uid.h"
#include "online/online_service_client.h"
#include "platform/ui/dpi_scale.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/message_boxes.h"
#include "platform/ui/modal_runner.h"
#include "platform/ui/process_launcher.h"
#include "settings/settings_store.h"
#include "windows/debug/dlg_data_compare.h"
#include "windows/debug_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMdiArea>
#include <QScreen>
#include <QSettings>
#include <QTranslator>

#include <cstring>

namespace valkyn {

CTalvixApp* theApp = nullptr;

CTalvixApp::CTalvixApp() : CTalvixApp(Options{}) {}

CTalvixApp::CTalvixApp(Options options) : options_(std::move(options))
{
    theApp = this;
}

CTalvixApp::~CTalvixApp()
{
    frame_.reset();
    if (theApp == this)
        theApp = nullptr;
}

void CTalvixApp::installLibraryTexts()
{
    // The windowing library's own texts (file dialogs and their buttons, the replace question, the
    // standard buttons of message boxes, edit menus) speak the language of the windows: Chinese from
    // the translations the system ships (qt6-translations-l10n), English as the library has them.
    libraryTexts_.reset();
    if (!bIsChinese.load())
        return;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        debugTraceText("No Chinese translations of the windowing library: its own texts stay English");
        return;
    }
    if (QCoreApplication::installTranslator(translator.get()))
        libraryTexts_ = std::move(translator);
}

bool CTalvixApp::InitInstance(const QStringList& arguments)
{
    IsDebugging = false;
    DevInfoModel& model = DevInfoModel::instance();
    if (!arguments.isEmpty()) {
        DeviceInstanceId = arguments.first();
        // Only exactly two arguments whose second is "/C" (case matters) ask for binding.
        const bool rebind = arguments.size() == 2 && arguments[1] == QStringLiteral("/C");
        model.openInstance(DeviceInstanceId.toStdU16String(), rebind);
        if (!model.hasHandle()) {
            const int error = sys::lastError();
            ui::messageBox(nullptr, QStringLiteral("设备句柄获取失败，无法开始调试！"));
            const std::optional<DeviceListEntry>& debugged = model.getDebuggedDevice();
            const std::string reason =
                debugged && !debugged->openError.empty() ? wideToUtf8(debugged->openError) : systemErrorSuffix(error);
            reportFailureReason("设备句柄获取失败，无法开始调试！", reason);
            exitCode_ = 1;
            return false;
        }
        // The settings are not read yet: the time-outs are the built-in 500 ms. Neither result is
        // shown, since the output pane does not exist yet.
        const BaseSettingInfo builtIn;
        KX790SetTimeoutEx(model.getHandle(), builtIn.iWriteTimeout, builtIn.iReadTimeout, builtIn.iAuxTimeout,
                          builtIn.iInterUpTimeout);
        EnableReadWriteSync(model.getHandle(), false);
        IsDebugging = true;
    }

    // The layout store of the windowing library lives under the maker's key.
    QCoreApplication::setOrganizationName(QStringLiteral("Tarvo"));
    QCoreApplication::setApplicationName(QStringLiteral("Valkyn"));

    createFolders();

    const QLocale system = QLocale::system();
    bIsChinese =
        options_.chinese.value_or(system.language() == QLocale::Chinese && system.territory() == QLocale::China);
    installLibraryTexts();

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // The logical DPI: Qt's own high-DPI scaling already applies to device pixels.
        DpiScale = GetDpiScale(static_cast<int>(screen->logicalDotsPerInchX()),
                               static_cast<int>(screen->logicalDotsPerInchY()));
    }

    {
        OnlineServiceClient client;
        MachineUid = client.getUid(0);
    }

    LoadDefaultSettings();
    LoadIniSettings();

    installOwnDialogs();
    frame_ = std::make_unique<CMainFrame>(*this);
    if (!frame_->OnCreate()) {
        frame_.reset();
        exitCode_ = 1;
        return false;
    }
    reportUpdateLog();

    // A process started for a further device takes the position and size it was given; otherwise
    // the stored placement.
    frame_->restorePlacement(ui::takeStartGeometry());
    frame_->restoreState(QSettings().value(QStringLiteral("Workspace/State")).toByteArray());

    if (options_.showMainWindow)
        frame_->show();

    if (IsDebugging)
        frame_->EnableDebugCommands(true);
    else
        frame_->OnSelectDevice();
    return true;
}

void CTalvixApp::createFolders()
{
    std::vector<std::string> failures;
    try {
        failures = createAppFolders(options_.dataRoot);
    } catch (const std::exception& e) {
        failures.push_back(e.what());
    }
    for (const std::string& text : failures)
        ui::messageBox(nullptr, QString::fromStdString(text), QStringLiteral("Valkyn"), ui::MsgIcon::Warning);
}

int CTalvixApp::ExitInstance()
{
    if (!exited_) {
        exited_ = true;
        // A signal ends the event loop without closing the main window: it closes here, so that
        // the INI file is written and the debug windows stop while the frame is whole.
        if (frame_ && !frame_->closed())
            frame_->close();
        frame_.reset();
        DevInfoModel::instance().shutdown();
    }
    return exitCode_;
}

bool CTalvixApp::EnableReadWriteSync(usb::Handle handle, bool on)
{
    struct {
        usb::DriverCommandHeader header;
        std::uint8_t data[8];
    } block{{usb::kCmdReadWriteSync, 1}, {static_cast<std::uint8_t>(on ? 1 : 0)}};
    return KX790DriverCommand(handle, &block) != 0;
}

QString CTalvixApp::LongestCommonSubstring(const QString& newTitle, const QString& docTitle)
{
    return QString::fromStdU16String(
        valkyn::LongestCommonSubstring(newTitle.toStdU16String(), docTitle.toStdU16String()));
}

bool CTalvixApp::IsTitleMatch(const QString& common)
{
    return valkyn::IsTitleMatch(common.toStdU16String());
}

QString CTalvixApp::duplicateWindowMessage(const QString& common)
{
    return common + QStringLiteral(" 相关的调试窗口已存在，\n若要创建新的调试窗口，请先关闭现有窗口！");
}

void CTalvixApp::OnFileNew()
{
    const std::u16string title = EndpointRegistry::selectionTitle(SelectedEndpoints);
    if (title.empty())
        return;
    // Copied: activating a frame may run code that changes the list.
    const std::vector<CTalvixDoc*> docs = CTalvixDoc::all();
    for (CTalvixDoc* doc : docs) {
        const DuplicateWindowCheck check =
            checkDuplicateWindow(title, SelectedEndpoints, doc->GetTitle().toStdU16String(), doc->endpoints());
        if (!check.refuse)
            continue;
        if (check.showMessage)
            ui::messageBox(frame_.get(), duplicateWindowMessage(QString::fromStdU16String(check.common)));
        if (frame_ && doc->frame())
            frame_->mdiArea()->setActiveSubWindow(doc->frame());
        return;
    }
    createDocument();
}

CChildFrame* CTalvixApp::createDocument()
{
    if (!frame_)
        return nullptr;
    auto* child = new CChildFrame;
    frame_->mdiArea()->addSubWindow(child);
    child->document()->setEndpoints(SelectedEndpoints);
    child->view()->OnInitialUpdate(*child->document());
    child->fitToDebugWindow();
    child->showMaximized();
    frame_->mdiArea()->setActiveSubWindow(child);
    // When the frame goes, its tab is still listed: the menus follow once it has left.
    CMainFrame* frame = frame_.get();
    connect(child, &QObject::destroyed, frame,
            [frame] { QMetaObject::invokeMethod(frame, &CMainFrame::onDocumentsChanged, Qt::QueuedConnection); });
    frame_->onDocumentsChanged();
    return child;
}

void CTalvixApp::OnFileOpen()
{
    const QString file = ui::fileDialogs().openFile(frame_.get(), QString(), QString(), QString());
    if (file.isEmpty())
        return;
    // The file's content is not read: it becomes a new document with a debug window as for a new
    // document, without the duplicate-window rule.
    createDocument();
}

void CTalvixApp::OnAppAbout()
{
    CAboutDlg dialog(frame_.get());
    ui::runModal(dialog);
}

void CTalvixApp::OnSingleEndpointDebug()
{
    const DialogHooks& hooks = dialogHooks();
    if (hooks.singleEndpointSelect && hooks.singleEndpointSelect(frame_.get()))
        OnFileNew();
}

void CTalvixApp::OnMultiEndpointDebug()
{
    const DialogHooks& hooks = dialogHooks();
    if (hooks.multiEndpointSelect && hooks.multiEndpointSelect(frame_.get())) {
        DebugWindowKind = kDebugWindowMulti;
        OnFileNew();
    }
}

void CTalvixApp::OnFlowDebug()
{
    DebugWindowKind = kDebugWindowFlow;
    SelectedEndpoints.clear();
    // Without the duplicate-window rule: any number of flow windows can be open.
    createDocument();
}

void CTalvixApp::installOwnDialogs()
{
    // A hook already set (a test's) is kept.
    DialogHooks& hooks = dialogHooks();
    if (!hooks.loopTest)
        hooks.loopTest = [](QWidget* parent) {
            CDlgDataCompare dialog(parent);
            ui::runModal(dialog);
        };
    if (!hooks.settingsSheet)
        hooks.settingsSheet = [](QWidget* parent, int page) {
            CDlg_Setting sheet(parent, page);
            ui::runModal(sheet);
        };
    if (!hooks.feedback)
        hooks.feedback = [](QWidget* parent) {
            CDlg_AdviceBack dialog(parent);
            ui::runModal(dialog);
        };
    if (!hooks.checkUpdate)
        hooks.checkUpdate = [](QWidget* parent) {
            CDlg_Update dialog(parent);
            ui::runModal(dialog);
        };
}

void CTalvixApp::OnDataCompare()
{
    if (dialogHooks().loopTest)
        dialogHooks().loopTest(frame_.get());
}

void CTalvixApp::OnSettings(int page)
{
    if (!dialogHooks().settingsSheet)
        return;
    dialogHooks().settingsSheet(frame_.get(), page);
    // By OK or by Cancel: the change flags decide what the windows change.
    ApplySettingsToWindows();
}

void CTalvixApp::ApplySettingsToWindows()
{
    for (CTalvixDoc* doc : CTalvixDoc::all()) {
        CTalvixView* view = doc->view();
        if (!view)
            continue;
        if (DebugWindow* window = view->debugWindow())
            window->ApplyDisplaySettings();
        view->update();
    }
}

} // namespace valkyn
