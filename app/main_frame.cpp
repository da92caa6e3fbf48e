/*
 * The main window. It builds the command actions, keyed by numeric id, and from them the menus,
 * tool bar, status bar and two dock panes, and sends commands to the application object, the
 * device model and the tabbed area that holds the debug windows. OnCreate creates these parts in
 * order: the tool bar and the panes look up actions that createMenus made, and several methods
 * check mdi_ or output_ for null in case it has not run. updateCommandStates works out each
 * action's enabled and checked state again from debugCommands_, the dialog hooks, topmost_ and
 * look_, and runs on every window activation. Closing saves settings and placement and deletes the
 * debug windows while the frame is still whole.
 */
#include "app/main_frame.h"

#include "app/app_state.h"
#include "app/device_info_wnd.h"
#include "app/dialog_hooks.h"
#include "app/dlg_device_select.h"
#include "app/output_wnd.h"
#include "app/talvix_app.h"
#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/log.h"
#include "engine/text_utils.h"
#include "platform/ui/device_notifier.h"
#include "platform/ui/message_boxes.h"
#include "platform/ui/modal_runner.h"
#include "platform/ui/process_launcher.h"
#include "platform/usb/kx790.h"
#include "settings/settings_store.h"
#include "windows/debug_window.h"
#include "windows/debug_window_support.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cstring>
#include <memory>

namespace valkyn {
namespace {

// Shows the wait cursor for one scope. The destructor pops the override on every exit path, so
// nested overrides stay balanced.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// The palette a style brings; the style made to ask it is not kept.
QPalette standardPaletteOf(const QString& style)
{
    // QStyleFactory::create returns a new style, or null for an unknown key. The unique_ptr
    // deletes it once its palette is copied, and a null style falls back to the current
    // application palette.
    const std::unique_ptr<QStyle> made(QStyleFactory::create(style));
    return made ? made->standardPalette() : QApplication::palette();
}

// Fusion's standard palette with the window, button and highlight colours replaced. The alternate
// row colour is the window colour made 6% lighter (lighter(106)), so alternating rows stay close
// to the window tint.
QPalette tinted(const QColor& window, const QColor& button, const QColor& highlight)
{
    QPalette p = standardPaletteOf(QStringLiteral("Fusion"));
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::AlternateBase, window.lighter(106));
    return p;
}

// Starts from a default palette and sets every role these widgets use. The disabled text roles are
// grey, so disabled controls look different from the light text.
QPalette darkPalette()
{
    QPalette p;
    const QColor base(0x2b, 0x2b, 0x2b), window(0x3a, 0x3a, 0x3c), text(0xe6, 0xe6, 0xe6);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0x7a, 0xd6));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    return p;
}

// The visual styles of the look commands, on the styles and palettes Qt has here.
void applyLookToApplication(int id)
{
    // Style keys are compared without regard to case. Only the default look uses this test; when
    // it fails, that look stays on Fusion.
    const bool haveWindows = QStyleFactory::keys().contains(QStringLiteral("Windows"), Qt::CaseInsensitive);
    QString style = QStringLiteral("Fusion");
    QPalette palette = standardPaletteOf(style);
    // Every case keeps Fusion except 205, which may switch to the platform style. 210 keeps
    // Fusion's own palette. Any id that is not listed falls to the blue tint in default, and that
    // includes 215, the first entry of the submenu.
    switch (id) {
    case 205: // the library's default
        if (haveWindows)
            style = QStringLiteral("Windows");
        palette = standardPaletteOf(style);
        break;
    case 206: palette = tinted(QColor(0xf2, 0xf0, 0xeb), QColor(0xf7, 0xf6, 0xf3), QColor(0x31, 0x6a, 0xc5)); break;
    case 207: palette = tinted(QColor(0xec, 0xe9, 0xd8), QColor(0xf4, 0xf3, 0xee), QColor(0x31, 0x6a, 0xc5)); break;
    case 208: palette = tinted(QColor(0xd6, 0xe4, 0xf7), QColor(0xe3, 0xef, 0xff), QColor(0x4a, 0x7d, 0xc9)); break;
    case 209: palette = tinted(QColor(0xee, 0xed, 0xe5), QColor(0xf5, 0xf4, 0xef), QColor(0x33, 0x99, 0xff)); break;
    case 210: break;
    case 216: palette = darkPalette(); break;
    case 217: palette = tinted(QColor(0xe5, 0xe7, 0xeb), QColor(0xf0, 0xf1, 0xf3), QColor(0x6b, 0x7b, 0x93)); break;
    case 218: palette = tinted(QColor(0xdc, 0xee, 0xf0), QColor(0xe9, 0xf5, 0xf6), QColor(0x2a, 0x8c, 0x9a)); break;
    case 219: palette = tinted(QColor(0xe9, 0xee, 0xf5), QColor(0xf3, 0xf6, 0xfa), QColor(0x3a, 0x87, 0xd8)); break;
    default: // 211 to 215: Office 2007, blue
        palette = tinted(QColor(0xd5, 0xe4, 0xf6), QColor(0xe4, 0xee, 0xfb), QColor(0x3b, 0x74, 0xc4));
        break;
    }
    // QApplication takes ownership of the new style. The palette is set last, so it is the one in
    // force whatever the style brings.
    QApplication::setStyle(QStyleFactory::create(style));
    QApplication::setPalette(palette);
}

// A look command's id and its menu text, kept as UTF-8 with an & mnemonic and converted by
// fromUtf8 when the action is made.
struct LookEntry {
    int id;
    const char* text;
};
// The top-level entries of the look menu, ids 205 to 210.
const LookEntry kLooks[] = {
    {205, "Windows 2000(&2)"}, {206, "Office XP(&X)"},          {207, "Windows XP(&W)"},
    {208, "Office 2003(&3)"},  {209, "Visual Studio 2005(&5)"}, {210, "Visual Studio 2008(&8)"},
};
// The entries of the look submenu, ids 215 to 218.
const LookEntry kOffice2007[] = {
    {215, "蓝色样式(&B)"},
    {216, "黑色样式(&L)"},
    {217, "银色样式(&S)"},
    {218, "水绿色样式(&A)"},
};

} // namespace

// Only reads the stored look here; the widgets are made in OnCreate. A missing value gives
// kDefaultLook, and a value outside [kLookFirst, kLookLast] is replaced by it.
CMainFrame::CMainFrame(CTalvixApp& app) : app_(app)
{
    setObjectName(QStringLiteral("MainFrame"));
    setWindowIcon(QIcon(QStringLiteral(":/images/valkyn_64.png")));
    QSettings store;
    look_ = store.value(QStringLiteral("ApplicationLook"), cmd::kDefaultLook).toInt();
    if (look_ < cmd::kLookFirst || look_ > cmd::kLookLast)
        look_ = cmd::kDefaultLook;
}

// Disconnects first, so deleting the sub-windows does not reach onSubWindowActivated on a frame
// being torn down. MainFrameWindow is cleared only while it still points here, so a frame
// registered later keeps its entry.
CMainFrame::~CMainFrame()
{
    if (mdi_)
        disconnect(mdi_, nullptr, this, nullptr);
    closeDebugWindows();
    if (MainFrameWindow.load() == this)
        MainFrameWindow.store(nullptr);
}

// Called from closeEvent and again from the destructor. The second call finds no windows left,
// because the first one deleted them.
void CMainFrame::closeDebugWindows()
{
    if (!mdi_)
        return;
    // The debug windows go now, while the frame is whole: their engines may still log, and the
    // document area reports the active window's end to handlers that use the frame's members.
    // A closed window leaves the document area's list at once but is deleted only later, so the
    // windows are found among the area's children, which hold those too.
    QList<QPointer<QMdiSubWindow>> windows;
    // findChildren searches recursively. It also finds windows that have been closed but not yet
    // deleted.
    for (QMdiSubWindow* window : mdi_->findChildren<QMdiSubWindow*>())
        windows.append(window);
    // Deleting one window can delete others found in the same list. Their QPointer then reads
    // null, and deleting null does nothing.
    for (const QPointer<QMdiSubWindow>& window : windows)
        delete window.data();
}

// The action is parented to the frame, which owns it. Its id goes into data() for the tool bar's
// forwarding buttons and into actions_. A second action with the same id replaces the map entry,
// so only the newer one can be looked up.
QAction* CMainFrame::makeAction(int id, const QString& text)
{
    auto* a = new QAction(text, this);
    a->setData(id);
    actions_[id] = a;
    return a;
}

// Returns nullptr for an id that was never made; callers check.
QAction* CMainFrame::action(int id) const
{
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

// Returns false only when the device info pane fails to create. The order matters: the document
// area exists before the signal is connected, and the menus come before the tool bar and the
// panes, which fetch their actions by id.
bool CMainFrame::OnCreate()
{
    mdi_ = new QMdiArea(this);
    mdi_->setObjectName(QStringLiteral("DocumentArea"));
    mdi_->setViewMode(QMdiArea::TabbedView);
    mdi_->setTabsClosable(true);
    mdi_->setTabsMovable(true);
    mdi_->setDocumentMode(true);
    setCentralWidget(mdi_);
    connect(mdi_, &QMdiArea::subWindowActivated, this, &CMainFrame::onSubWindowActivated);

    MainFrameWindow.store(this);

    // Arrival and removal of the maker's device interface; without them the frame still works,
    // it only does not follow the device.
    notifier_ = new ui::DeviceNotifier(this);
    // A failed registration only shows a message; start-up goes on.
    if (!notifier_->active())
        ui::messageBox(this, QStringLiteral("注册设备通知失败"));
    // The frame first: reopening the debugged device replaces the model's device list, which the
    // open selection dialog then lists afresh.
    connect(notifier_, &ui::DeviceNotifier::interfaceArrived, this, [this](const QString& path) {
        OnDeviceChange(DeviceChangeKind::Arrival, path);
        if (selection_)
            selection_->OnDeviceChange();
    });
    connect(notifier_, &ui::DeviceNotifier::interfaceRemoved, this, [this](const QString& path) {
        OnDeviceChange(DeviceChangeKind::RemoveComplete, path);
        if (selection_)
            selection_->OnDeviceChange();
    });

    createMenus();
    createToolBar();
    createStatusBar();
    if (!createPanes())
        return false;

    // Docks may be animated, tabbed together or nested.
    setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowTabbedDocks | QMainWindow::AllowNestedDocks);
    // The look is applied after the panes exist, so the output pane's fonts follow it.
    applyLook(look_);
    // Sets the menus, caption and command states for the case where no document is open yet.
    onSubWindowActivated(nullptr);
    return true;
}

// The lambdas take the app pointer and use the app as connection context, so those connections end
// with the app object.
void CMainFrame::createMenus()
{
    CTalvixApp* app = &app_;
    // Commands.
    QAction* selectDevice = makeAction(cmd::kSelectDevice, QStringLiteral("选择调试设备"));
    selectDevice->setIcon(QIcon(QStringLiteral(":/images/select_device.png")));
    connect(selectDevice, &QAction::triggered, this, &CMainFrame::OnSelectDevice);

    QAction* fileNew = makeAction(cmd::kFileNew, QStringLiteral("新建(&N)"));
    fileNew->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(fileNew, &QAction::triggered, app, &CTalvixApp::OnFileNew);
    // Added to the frame, which no menu does for these two, so their shortcuts work without a menu
    // entry.
    addAction(fileNew);
    QAction* fileOpen = makeAction(cmd::kFileOpen, QStringLiteral("打开(&O)..."));
    fileOpen->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(fileOpen, &QAction::triggered, app, &CTalvixApp::OnFileOpen);
    addAction(fileOpen);

    QAction* close = makeAction(cmd::kFileClose, QStringLiteral("关闭(&C)"));
    // closeActiveSubWindow does nothing when no window is active; updateCommandStates disables
    // this command in that case anyway.
    connect(close, &QAction::triggered, this, [this] { mdi_->closeActiveSubWindow(); });
    QAction* exit = makeAction(cmd::kAppExit, QStringLiteral("退出(&X)"));
    connect(exit, &QAction::triggered, this, &QWidget::close);

    QAction* single = makeAction(cmd::kSingleEndpointDebug, QStringLiteral("单端点调试"));
    single->setIcon(QIcon(QStringLiteral(":/images/single_endpoint.png")));
    connect(single, &QAction::triggered, app, &CTalvixApp::OnSingleEndpointDebug);
    QAction* multi = makeAction(cmd::kMultiEndpointDebug, QStringLiteral("多端点调试"));
    multi->setIcon(QIcon(QStringLiteral(":/images/multi_endpoint.png")));
    connect(multi, &QAction::triggered, app, &CTalvixApp::OnMultiEndpointDebug);
    QAction* flow = makeAction(cmd::kFlowDebug, QStringLiteral("流程收发"));
    flow->setIcon(QIcon(QStringLiteral(":/images/flow.png")));
    connect(flow, &QAction::triggered, app, &CTalvixApp::OnFlowDebug);
    QAction* compare = makeAction(cmd::kDataCompare, QStringLiteral("文件比对"));
    compare->setIcon(QIcon(QStringLiteral(":/images/loop_test.png")));
    connect(compare, &QAction::triggered, app, &CTalvixApp::OnDataCompare);

    QAction* tileH = makeAction(cmd::kTileHorizontal, QStringLiteral("水平平铺"));
    tileH->setIcon(QIcon(QStringLiteral(":/images/tile_horizontal.png")));
    // The command named for horizontal tiling passes Qt::Vertical: tile() then stacks the windows
    // top to bottom, each as a full-width strip.
    connect(tileH, &QAction::triggered, this, [this] { tile(Qt::Vertical); });
    QAction* tileV = makeAction(cmd::kTileVertical, QStringLiteral("垂直平铺"));
    tileV->setIcon(QIcon(QStringLiteral(":/images/tile_vertical.png")));
    connect(tileV, &QAction::triggered, this, [this] { tile(Qt::Horizontal); });
    QAction* top = makeAction(cmd::kWindowTop, QStringLiteral("窗口置顶"));
    top->setIcon(QIcon(QStringLiteral(":/images/window_top.png")));
    top->setCheckable(true);
    connect(top, &QAction::triggered, this, &CMainFrame::OnWindowTop);
    QAction* windows = makeAction(cmd::kWindowManager, QStringLiteral("窗口(&W)..."));
    connect(windows, &QAction::triggered, this, &CMainFrame::showWindowManager);

    QAction* settings = makeAction(cmd::kSettings, QStringLiteral("设置"));
    settings->setIcon(QIcon(QStringLiteral(":/images/settings.png")));
    // The general settings command opens the same page 0 as the base settings command.
    connect(settings, &QAction::triggered, app, [app] { app->OnSettings(0); });
    QAction* base = makeAction(cmd::kBaseSettings, QStringLiteral("基础设置"));
    connect(base, &QAction::triggered, app, [app] { app->OnSettings(0); });
    QAction* memory = makeAction(cmd::kMemorySettings, QStringLiteral("存储设置"));
    connect(memory, &QAction::triggered, app, [app] { app->OnSettings(1); });
    QAction* personal = makeAction(cmd::kPersonalSettings, QStringLiteral("个性化显示设置"));
    connect(personal, &QAction::triggered, app, [app] { app->OnSettings(2); });

    QAction* about = makeAction(cmd::kAppAbout, QStringLiteral("关于 Valkyn(&A)..."));
    about->setIcon(QIcon(QStringLiteral(":/images/about.png")));
    connect(about, &QAction::triggered, app, &CTalvixApp::OnAppAbout);
    QAction* feedback = makeAction(cmd::kFeedback, QStringLiteral("意见反馈"));
    // The hook is read when the command is triggered, so a hook installed after start-up still
    // works; updateCommandStates disables the command while no hook is installed.
    connect(feedback, &QAction::triggered, this, [this] {
        if (dialogHooks().feedback)
            dialogHooks().feedback(this);
    });
    QAction* update = makeAction(cmd::kCheckUpdate, QStringLiteral("检查更新"));
    connect(update, &QAction::triggered, this, [this] {
        if (dialogHooks().checkUpdate)
            dialogHooks().checkUpdate(this);
    });

    QAction* statusBarAction = makeAction(cmd::kViewStatusBar, QStringLiteral("状态栏(&S)"));
    statusBarAction->setCheckable(true);
    statusBarAction->setChecked(true);
    // Uses toggled rather than triggered, so setChecked called from code also shows or hides the
    // bar.
    connect(statusBarAction, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
    QAction* customize = makeAction(cmd::kViewCustomize, QStringLiteral("自定义..."));
    connect(customize, &QAction::triggered, this, &CMainFrame::showCustomize);

    // Menu bar.
    QMenuBar* bar = menuBar();
    QMenu* file = bar->addMenu(QStringLiteral("文件(&F)"));
    file->addAction(selectDevice);
    file->addAction(close);
    file->addSeparator();
    file->addAction(exit);

    QMenu* view = bar->addMenu(QStringLiteral("视图(&V)"));
    paneListMenu_ = view->addMenu(QStringLiteral("工具栏和停靠窗口(&T)"));
    view->addAction(statusBarAction);
    // The two pane commands are added once the panes exist (createPanes).
    lookMenu_ = view->addMenu(QStringLiteral("应用程序外观(&A)"));
    // Being exclusive, the group leaves at most one look checked at a time.
    auto* looks = new QActionGroup(this);
    looks->setExclusive(true);
    for (const LookEntry& e : kLooks) {
        QAction* a = makeAction(e.id, QString::fromUtf8(e.text));
        a->setCheckable(true);
        looks->addAction(a);
        lookMenu_->addAction(a);
    }
    QMenu* office = lookMenu_->addMenu(QStringLiteral("Office 2007(&7)"));
    for (const LookEntry& e : kOffice2007) {
        QAction* a = makeAction(e.id, QString::fromUtf8(e.text));
        a->setCheckable(true);
        looks->addAction(a);
        office->addAction(a);
    }
    // Connected only after both tables are made. Ids in the range that have no action are skipped.
    for (int id = cmd::kLookFirst; id <= cmd::kLookLast; ++id)
        if (QAction* a = action(id))
            connect(a, &QAction::triggered, this, [this, id] { OnApplicationLook(id); });

    QMenu* debug = bar->addMenu(QStringLiteral("调试(&D)"));
    debug->addAction(single);
    debug->addAction(multi);
    debug->addAction(flow);
    debug->addAction(compare);

    QMenu* set = bar->addMenu(QStringLiteral("设置(&S)"));
    set->addAction(base);
    set->addAction(memory);
    set->addAction(personal);

    QMenu* window = bar->addMenu(QStringLiteral("窗口(&W)"));
    window->addAction(tileH);
    window->addAction(tileV);
    window->addAction(top);
    window->addSeparator();
    window->addAction(windows);

    QMenu* help = bar->addMenu(QStringLiteral("帮助(&H)"));
    help->addAction(feedback);
    help->addAction(update);
    help->addSeparator();
    help->addAction(about);
}

// The object name is needed for saveState and restoreState to find the tool bar again.
void CMainFrame::createToolBar()
{
    toolBar_ = new QToolBar(QStringLiteral("标准"), this);
    toolBar_->setObjectName(QStringLiteral("ToolBar388"));
    toolBar_->setIconSize(QSize(24, 24));
    toolBar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolBar_->setMovable(true);
    addToolBar(Qt::TopToolBarArea, toolBar_);

    // bIsChinese picks which label of each button is used.
    const bool zh = bIsChinese.load();
    struct Button {
        int id;
        const char* chinese;
        const char* english;
    };
    // 0 means a separator.
    const Button buttons[] = {
        {cmd::kSelectDevice, "选择设备", "选择设备"},
        {0, nullptr, nullptr},
        {cmd::kSingleEndpointDebug, "单端点调试", "Create a Debug Window"},
        {cmd::kMultiEndpointDebug, "多端点调试", "Create a Debug Window"},
        {cmd::kFlowDebug, "批量收发", "Create Process Window"},
        {cmd::kDataCompare, "端点测试", "Data Compare"},
        {0, nullptr, nullptr},
        {cmd::kTileHorizontal, "水平平铺", "Tile Horizontally"},
        {cmd::kTileVertical, "垂直平铺", "Tile Vertically"},
        {cmd::kWindowTop, "窗口置顶", "Window Top"},
        {0, nullptr, nullptr},
        {cmd::kSettings, "设置", "Settings"},
        {cmd::kAppAbout, "关于我们", "About us"},
    };
    // A zero id adds a separator. A label equal to the menu text reuses the menu's action; any
    // other label gets a forwarding action of its own.
    for (const Button& b : buttons) {
        if (b.id == 0) {
            toolBar_->addSeparator();
            continue;
        }
        // Every non-zero id in the table must have been made by createMenus, because the result is
        // used without a check.
        QAction* menuAction = action(b.id);
        const QString label = QString::fromUtf8(zh ? b.chinese : b.english);
        // For example, the select-device button's short label differs from its longer menu text,
        // so that button gets a forwarding action with its own text and tooltip.
        if (label == menuAction->text()) {
            toolBar_->addAction(menuAction);
            continue;
        }
        // The tool bar's label differs from the menu text: a button of its own that forwards.
        auto* a = new QAction(menuAction->icon(), label, this);
        a->setData(b.id);
        a->setCheckable(menuAction->isCheckable());
        a->setToolTip(label);
        // Triggering the menu action runs its handler and, for the checkable window-top command,
        // also flips its check.
        connect(a, &QAction::triggered, menuAction, &QAction::trigger);
        // changed fires on enable and check changes of the menu action, so the button follows
        // updateCommandStates.
        connect(menuAction, &QAction::changed, a, [a, menuAction] {
            a->setEnabled(menuAction->isEnabled());
            a->setChecked(menuAction->isChecked());
        });
        toolBar_->addAction(a);
    }
}

// The message label takes stretch 1 and so fills the spare width; the indicators are permanent
// widgets at the right.
void CMainFrame::createStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("StatusBar"));
    statusMessage_ = new QLabel(QStringLiteral("就绪"), bar);
    statusMessage_->setObjectName(QStringLiteral("StatusMessage"));
    bar->addWidget(statusMessage_, 1);
    // Key-lock indicators; the platform does not tell their state, so they show as in the idle
    // state.
    for (const char* text : {"CAP", "NUM", "SCRL"}) {
        auto* label = new QLabel(QString::fromLatin1(text), bar);
        label->setEnabled(false);
        // Each indicator is as wide as "SCRL" plus 12 pixels, so all three have the same width.
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 12);
        label->setAlignment(Qt::AlignCenter);
        label->setFrameShape(QFrame::StyledPanel);
        bar->addPermanentWidget(label);
    }
}

// The device info callbacks are in place before Create runs. If Create fails, the function returns
// before the output pane is made, which leaves output_ null; applyLook and OnSettingChange check
// for that.
bool CMainFrame::createPanes()
{
    const bool zh = bIsChinese.load();
    deviceInfo_ = new DeviceInfoWnd(zh ? QStringLiteral("设备信息") : QStringLiteral("Device Info"), this);
    deviceInfo_->setAllowedAreas(Qt::AllDockWidgetAreas);
    deviceInfo_->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                             QDockWidget::DockWidgetFloatable);
    addDockWidget(Qt::LeftDockWidgetArea, deviceInfo_);
    // Called after the pane is docked, since resizeDocks only works on docked panes; it sets a
    // width of 370.
    resizeDocks({deviceInfo_}, {370}, Qt::Horizontal);
    deviceInfo_->onNewDocument = [this] { app_.OnFileNew(); };
    deviceInfo_->onResetEndpoint = [this] { OnResetEndpoint(); };
    deviceInfo_->onResetDevice = [this] { OnResetDevice(); };
    deviceInfo_->onEndpointDebug = [this] { OnEndpointDebug(); };
    if (!deviceInfo_->Create())
        return false;

    output_ = new COutputWnd(QStringLiteral("输出"), this);
    output_->setAllowedAreas(Qt::AllDockWidgetAreas);
    addDockWidget(Qt::BottomDockWidgetArea, output_);
    resizeDocks({output_}, {150}, Qt::Vertical);

    // "设备信息" and "输出" show or hide their pane; the check mark follows the pane.
    auto paneCommand = [this](int id, const QString& text, QDockWidget* pane) {
        QAction* a = makeAction(id, text);
        a->setCheckable(true);
        a->setChecked(true);
        connect(a, &QAction::triggered, pane, [pane] { pane->setVisible(!pane->isVisible()); });
        connect(pane->toggleViewAction(), &QAction::toggled, a, &QAction::setChecked);
        return a;
    };
    QAction* info = paneCommand(cmd::kViewDeviceInfo, QStringLiteral("设备信息"), deviceInfo_);
    QAction* out = paneCommand(cmd::kViewOutput, QStringLiteral("输出"), output_);
    // paneListMenu_ was made by view->addMenu, so its parent is the view menu. The two commands
    // are placed just before that submenu.
    if (auto* view = qobject_cast<QMenu*>(paneListMenu_->parent())) {
        view->insertAction(paneListMenu_->menuAction(), info);
        view->insertAction(paneListMenu_->menuAction(), out);
    }
    // The pane list then shows the pane's title as its entry text.
    deviceInfo_->toggleViewAction()->setText(deviceInfo_->windowTitle());
    paneListMenu_->addAction(toolBar_->toggleViewAction());
    paneListMenu_->addAction(deviceInfo_->toggleViewAction());
    paneListMenu_->addAction(output_->toggleViewAction());
    paneListMenu_->addSeparator();
    paneListMenu_->addAction(action(cmd::kViewCustomize));
    return true;
}

void CMainFrame::EnableDebugCommands(bool on)
{
    debugCommands_ = on;
    updateCommandStates();
}

// Computes every state again from the current fields and hooks, so it can run after any change and
// is safe to repeat.
void CMainFrame::updateCommandStates()
{
    const DialogHooks& hooks = dialogHooks();
    auto enable = [this](int id, bool on) {
        if (QAction* a = action(id))
            a->setEnabled(on);
    };
    // The debug commands need both a selected device (debugCommands_) and the endpoint-selection
    // hook for that command.
    enable(cmd::kSingleEndpointDebug, debugCommands_ && bool(hooks.singleEndpointSelect));
    enable(cmd::kMultiEndpointDebug, debugCommands_ && bool(hooks.multiEndpointSelect));
    enable(cmd::kFlowDebug, debugCommands_);
    enable(cmd::kDataCompare, debugCommands_);
    enable(cmd::kFeedback, bool(hooks.feedback));
    enable(cmd::kCheckUpdate, bool(hooks.checkUpdate));
    // Close is enabled only while a sub-window is current.
    enable(cmd::kFileClose, mdi_ && mdi_->currentSubWindow() != nullptr);
    if (QAction* a = action(cmd::kWindowTop))
        a->setChecked(topmost_);
    // Checks only the current look. This also covers a look that was set without its action, as at
    // start-up.
    for (int id = cmd::kLookFirst; id <= cmd::kLookLast; ++id)
        if (QAction* a = action(id))
            a->setChecked(id == look_);
}

// A dialog that already reports cancelled when it is built is never shown. selection_ points at
// this local dialog only while it runs modally, so device notifications reach it just during that
// time.
void CMainFrame::OnSelectDevice()
{
    DlgDeviceSelect dialog(this);
    if (dialog.cancelled())
        return;
    selection_ = &dialog;
    const int result = ui::runModal(dialog);
    selection_ = nullptr;
    if (result != QDialog::Accepted)
        return;
    DevInfoModel& model = DevInfoModel::instance();
    // This process already debugs a device, so the chosen one is opened by a new process instead.
    if (IsDebugging) {
        // This process keeps its device: the chosen one gets a process of its own, whose window
        // does not take this one's stored placement.
        QSettings().remove(QString::fromLatin1(kPlacementKey));
        const QRect client = geometry();
        // No entry at the selected index means nothing is launched.
        const std::optional<DeviceListEntry> entry = model.getDevice(model.getSelectedIndex());
        if (!entry)
            return;
        const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/valkyn");
        // The new window is offset 50 pixels right and down and has the same size: a client area
        // at (100, 80) of 1100×720 gives (150, 130) of 1100×720.
        LaunchInstance(program, QString::fromStdU16String(entry->instanceId), client.left() + 50, client.top() + 50,
                       client.width(), client.height());
        return;
    }
    // On success the process counts as debugging, and the instance id that OnDeviceChange compares
    // against is remembered.
    if (model.openSelected()) {
        IsDebugging = true;
        if (const auto entry = model.getSelectedDevice())
            DeviceInstanceId = QString::fromStdU16String(entry->instanceId);
    }
    EnableDebugCommands(true);
    setDriverTimeouts();
    deviceInfo_->FillDeviceTree();
}

bool CMainFrame::LaunchInstance(const QString& programPath, const QString& instanceId, int x, int y, int width,
                                int height)
{
    return ui::processLauncher().startDetached(programPath, {instanceId}, QRect(x, y, width, height));
}

// Ignored unless a device is being debugged. A notice counts when all three lower-cased parts are
// non-empty and equal on both sides, or when the path equals the model's current interface path.
void CMainFrame::OnDeviceChange(DeviceChangeKind kind, const QString& interfacePath)
{
    if (!IsDebugging)
        return;
    // The vendor id, product id and instance part of the notified path and of the debugged id,
    // compared without regard to case. Parts that are empty (a path or id of another form) never
    // match; a function of a composite device, whose id and path have neither form, is known by
    // its interface path itself.
    auto lower = [](const DevicePathParts& p) {
        return DevicePathParts{toLowerCase(p.vendorId), toLowerCase(p.productId), toLowerCase(p.instance)};
    };
    auto complete = [](const DevicePathParts& p) {
        return !p.vendorId.empty() && !p.productId.empty() && !p.instance.empty();
    };
    const DevicePathParts a = lower(parseDevicePath(interfacePath.toStdU16String(), true));
    const DevicePathParts b = lower(parseDevicePath(DeviceInstanceId.toStdU16String(), false));
    const QString debuggedPath = QString::fromStdU16String(DevInfoModel::instance().getInterfacePath());
    // The paths are compared case-insensitively; an empty model path never matches.
    const bool samePath = !debuggedPath.isEmpty() && interfacePath.compare(debuggedPath, Qt::CaseInsensitive) == 0;
    if (!(complete(a) && complete(b) && a == b) && !samePath)
        return;
    if (kind == DeviceChangeKind::Arrival) {
        logToOutput("检测到设备到达，Device Path: {}", interfacePath.toStdString());
        // On arrival the device is opened again by its instance id, and the driver timeouts are
        // set again for that reopened device.
        DevInfoModel::instance().openInstance(DeviceInstanceId.toStdU16String(), false);
        setDriverTimeouts();
    } else if (kind == DeviceChangeKind::RemoveComplete) {
        // Removal is only logged; the model is left as it is.
        logToOutput("检测到调试设备移除");
    }
}

// 0xFF means no endpoint is under the menu. The selection and the window kind are set first, so
// they are in place when OnFileNew runs.
void CMainFrame::OnEndpointDebug()
{
    const std::uint8_t index = deviceInfo_->menuEndpoint();
    if (index == 0xFF)
        return;
    SelectedEndpoints = {index};
    DebugWindowKind = debugWindowKindOf(DevInfoModel::instance().getEndpoint(index));
    app_.OnFileNew();
}

// The command block is a header followed by one 32-bit value, and the header gives 4 as that
// value's size. The value is 14 + 2 × endpoint number, plus 1 for an Out endpoint: endpoint 2 Out
// gives 19 and endpoint 2 In gives 18.
void CMainFrame::OnResetEndpoint()
{
    if (!deviceInfo_->resetAllowed())
        return;
    const int index = deviceInfo_->menuEndpoint();
    DevInfoModel& model = DevInfoModel::instance();
    const std::optional<EndpointInfo> ep = model.getEndpoint(index);
    // An index with no endpoint information sends nothing.
    if (!ep)
        return;
    const std::u16string title = model.endpointTitle(index);
    struct {
        usb::DriverCommandHeader header;
        std::uint32_t value;
    } block{{usb::kCmdResetEndpoint, 4}, 14u + 2u * ep->number + (ep->direction == kEndpointOut ? 1u : 0u)};
    if (KX790DriverCommand(model.getHandle(), &block))
        logToOutput("{} 端点复位！\n", title);
    else
        logSystemError("{} 端点复位失败！\n", title);
}

void CMainFrame::OnResetDevice()
{
    if (KX790ResetDevice(DevInfoModel::instance().getHandle()))
        logToOutput("复位设备成功！");
    else
        logSystemError("复位设备失败！");
}

// Changing window flags on a visible widget hides it and can move it. The placement is kept and
// restored, and the window shown again, only if it was visible before.
void CMainFrame::OnWindowTop()
{
    topmost_ = !topmost_;
    const QRect placement = geometry();
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, topmost_);
    if (visible) {
        setGeometry(placement);
        show();
    }
    updateCommandStates();
}

// The wait cursor covers the style change, which repolishes every widget. The choice is stored and
// the check marks are then updated.
void CMainFrame::OnApplicationLook(int id)
{
    WaitCursor wait;
    look_ = id;
    applyLook(id);
    QSettings().setValue(QStringLiteral("ApplicationLook"), id);
    updateCommandStates();
}

// The output pane's fonts are refreshed after the style and palette change; the check covers a
// frame whose panes were never made.
void CMainFrame::applyLook(int id)
{
    applyLookToApplication(id);
    if (output_)
        output_->UpdateFonts();
    update();
}

void CMainFrame::OnSettingChange()
{
    if (output_)
        output_->UpdateFonts();
}

// A change of the application font also refreshes the output pane's fonts.
void CMainFrame::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ApplicationFontChange)
        OnSettingChange();
}

// The qualified call reaches the namespace-level function, not this member.
void CMainFrame::SaveIniSettings()
{
    ::valkyn::SaveIniSettings();
}

// Settings and the window and dock placement are saved before the debug windows are deleted. The
// event is always accepted.
void CMainFrame::closeEvent(QCloseEvent* event)
{
    closed_ = true;
    SaveIniSettings();
    QSettings store;
    store.setValue(QString::fromLatin1(kPlacementKey), saveGeometry());
    store.setValue(QStringLiteral("Workspace/State"), saveState());
    closeDebugWindows();
    event->accept();
}

// A given rectangle wins. Otherwise the stored one is used, and an empty or unreadable value makes
// restoreGeometry fail, which gives 1100×720. fitOnScreen runs in every case.
void CMainFrame::restorePlacement(const std::optional<QRect>& given)
{
    if (given)
        setGeometry(*given);
    else if (!restoreGeometry(QSettings().value(QString::fromLatin1(kPlacementKey)).toByteArray()))
        resize(1100, 720);
    fitOnScreen();
}

void CMainFrame::fitOnScreen()
{
    // The stored placement moves a window only when none of it is left on the screen: one whose
    // bottom lies below the screen (saved on a larger screen, or with another panel layout) kept
    // its status bar out of sight.
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        return;
    // Uses the screen under the frame's centre, or the widget's own screen when the centre lies on
    // none.
    QScreen* shown = QGuiApplication::screenAt(frameGeometry().center());
    if (!shown)
        shown = screen();
    if (!shown)
        return;
    // The frame the platform puts around the window, as far as it tells it before the window is
    // shown: its window is made for that, as showing it would.
    create();
    const QMargins border = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    const QRect client = geometry();
    // The room for the client area is the screen's available area minus the frame border.
    const QRect room = shown->availableGeometry().marginsRemoved(border);
    // The size is bounded first, then the position is clamped. In a 1920-wide room, a window at x
    // = 1800 that is 400 wide moves to x = 1520; a height of 1200 in a 1040-high room becomes 1040
    // with its top at the room's top.
    QRect fitted(client.topLeft(), client.size().boundedTo(room.size()));
    // std::max keeps the upper bound at or above first, which std::clamp requires.
    const auto within = [](int at, int length, int first, int roomLength) {
        return std::clamp(at, first, first + std::max(0, roomLength - length));
    };
    fitted.moveTo(within(fitted.left(), fitted.width(), room.left(), room.width()),
                  within(fitted.top(), fitted.height(), room.top(), room.height()));
    // Geometry is set only when the fit changed something.
    if (fitted != client)
        setGeometry(fitted);
}

// Runs the activation handling again for whichever window is now current.
void CMainFrame::onDocumentsChanged()
{
    onSubWindowActivated(mdi_->currentSubWindow());
}

void CMainFrame::updateCaption()
{
    QMdiSubWindow* active = mdi_ ? mdi_->currentSubWindow() : nullptr;
    if (active && !active->windowTitle().isEmpty())
        setWindowTitle(active->windowTitle() + QStringLiteral(" - Valkyn"));
    else
        setWindowTitle(QStringLiteral("Valkyn"));
}

// window is null when no sub-window is active.
void CMainFrame::onSubWindowActivated(QMdiSubWindow* window)
{
    // With a debug window active the menu lacks the pane, feedback and update entries and offers
    // the tool-bar and pane list instead.
    const bool document = window != nullptr;
    for (int id : {cmd::kViewDeviceInfo, cmd::kViewOutput, cmd::kFeedback, cmd::kCheckUpdate})
        if (QAction* a = action(id))
            a->setVisible(!document);
    if (paneListMenu_)
        paneListMenu_->menuAction()->setVisible(document);
    updateCaption();
    updateCommandStates();
}

// Switches to SubWindowView, because placed geometry has no effect in tabbed view; showNormal
// undoes maximized and minimized states. Integer division leaves the remainder unused: a
// 1000-pixel height for 3 windows gives 333 each, leaving 1 pixel at the bottom.
void CMainFrame::tile(Qt::Orientation orientation)
{
    const QList<QMdiSubWindow*> windows = mdi_->subWindowList();
    if (windows.isEmpty())
        return;
    mdi_->setViewMode(QMdiArea::SubWindowView);
    const QRect area = mdi_->viewport()->rect();
    const int n = static_cast<int>(windows.size());
    for (int i = 0; i < n; ++i) {
        QMdiSubWindow* w = windows[i];
        w->showNormal();
        if (orientation == Qt::Vertical) {
            const int h = area.height() / n;
            w->setGeometry(0, i * h, area.width(), h);
        } else {
            const int wd = area.width() / n;
            w->setGeometry(i * wd, 0, wd, area.height());
        }
    }
}

// List rows follow subWindowList order. selected() maps the current row to a window by index at
// click time.
void CMainFrame::showWindowManager()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("窗口"));
    auto* layout = new QHBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    for (QMdiSubWindow* w : mdi_->subWindowList())
        list->addItem(w->windowTitle());
    if (list->count() > 0)
        list->setCurrentRow(0);
    layout->addWidget(list, 1);
    auto* buttons = new QVBoxLayout;
    // The lambda is generic, so each button's handler keeps its own lambda type.
    auto addButton = [&](const QString& text, auto fn) {
        auto* b = new QPushButton(text, &dialog);
        buttons->addWidget(b);
        QObject::connect(b, &QPushButton::clicked, &dialog, fn);
        return b;
    };
    auto selected = [this, list]() -> QMdiSubWindow* {
        const int row = list->currentRow();
        const QList<QMdiSubWindow*> windows = mdi_->subWindowList();
        return row >= 0 && row < windows.size() ? windows[row] : nullptr;
    };
    addButton(QStringLiteral("激活(&A)"), [&] {
        if (QMdiSubWindow* w = selected())
            mdi_->setActiveSubWindow(w);
        dialog.accept();
    });
    addButton(QStringLiteral("关闭窗口(&C)"), [&] {
        if (QMdiSubWindow* w = selected()) {
            w->close();
            // The row is removed as well, because a closed window leaves subWindowList at once;
            // this keeps the row indices lined up with the window list.
            delete list->takeItem(list->currentRow());
        }
    });
    addButton(QStringLiteral("标签页(&T)"), [&] {
        mdi_->setViewMode(QMdiArea::TabbedView);
        dialog.accept();
    });
    addButton(QStringLiteral("层叠(&S)"), [&] {
        mdi_->setViewMode(QMdiArea::SubWindowView);
        mdi_->cascadeSubWindows();
        dialog.accept();
    });
    buttons->addStretch(1);
    addButton(QStringLiteral("确定"), [&] { dialog.accept(); });
    layout->addLayout(buttons);
    ui::runModal(dialog);
}

// Each box drives its action, so the panes and the tool bar react as they would to the menu
// commands.
void CMainFrame::showCustomize()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("自定义"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("工具栏和停靠窗口："), &dialog));
    for (QAction* a : {toolBar_->toggleViewAction(), action(cmd::kViewDeviceInfo), action(cmd::kViewOutput)}) {
        auto* box = new QCheckBox(a->text(), &dialog);
        box->setChecked(a->isChecked());
        connect(box, &QCheckBox::toggled, a, [a](bool on) {
            // Triggers only when the state differs, so a checked action is not flipped back by its
            // own box.
            if (a->isChecked() != on)
                a->trigger();
        });
        layout->addWidget(box);
    }
    auto* labels = new QCheckBox(QStringLiteral("在按钮下显示文字"), &dialog);
    labels->setChecked(toolBar_->toolButtonStyle() == Qt::ToolButtonTextUnderIcon);
    // Switches the tool bar buttons between text under the icon and icon only.
    connect(labels, &QCheckBox::toggled, this, [this](bool on) {
        toolBar_->setToolButtonStyle(on ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
    });
    layout->addWidget(labels);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(box);
    ui::runModal(dialog);
}

} // namespace valkyn
