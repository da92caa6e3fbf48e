#pragma once
// The program's main window: a menu bar, the standard tool bar, a status bar, the device
// information and output panes, and the debug windows as tabs. It follows the arrival and removal
// of the debugged device, lets the user choose the device (the first choice opens it here, a
// further choice starts a new process of the program for it), resets an endpoint or the device,
// keeps the window on top, switches the visual style and writes the INI file when it closes.
#include <QMainWindow>
#include <QPointer>

#include <map>
#include <optional>

class QAction;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QToolBar;

namespace valkyn {

class COutputWnd;
class CTalvixApp;
class DeviceInfoWnd;
class DlgDeviceSelect;
namespace ui {
class DeviceNotifier;
}

// Command ids of the menus and the tool bar.
namespace cmd {
inline constexpr int kAppAbout = 57664;
inline constexpr int kFileNew = 57600;
inline constexpr int kFileOpen = 57601;
inline constexpr int kFileClose = 57602;
inline constexpr int kAppExit = 57665;
inline constexpr int kTileHorizontal = 57651;
inline constexpr int kTileVertical = 57652;
inline constexpr int kViewStatusBar = 59393;
inline constexpr int kSelectDevice = 32824;
inline constexpr int kSingleEndpointDebug = 32787;
inline constexpr int kMultiEndpointDebug = 32788;
inline constexpr int kFlowDebug = 32792;
inline constexpr int kDataCompare = 32826;
inline constexpr int kEndpointDebug = 32853;
inline constexpr int kResetEndpoint = 32834;
inline constexpr int kResetDevice = 32836;
inline constexpr int kWindowTop = 32851;
inline constexpr int kFeedback = 32857;
inline constexpr int kCheckUpdate = 32855;
inline constexpr int kViewDeviceInfo = 32786;
inline constexpr int kViewOutput = 149;
inline constexpr int kViewCustomize = 126;
inline constexpr int kWindowManager = 131;
inline constexpr int kSettings = 32812;
inline constexpr int kBaseSettings = 32844;
inline constexpr int kMemorySettings = 32846;
inline constexpr int kPersonalSettings = 32845;
inline constexpr int kLookFirst = 205;
inline constexpr int kLookLast = 219;
inline constexpr int kDefaultLook = 210;
} // namespace cmd

// A device-interface notification as the notifier carries it to the user-interface thread.
enum class DeviceChangeKind { Arrival, RemoveComplete, Other };

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(CTalvixApp& app);
    ~CMainFrame() override;

    // Builds menus, tool bar, status bar, panes and the document area; false when a part could
    // not be made (the program then ends).
    bool OnCreate();

    void EnableDebugCommands(bool on);
    bool debugCommandsEnabled() const { return debugCommands_; }

    void OnSelectDevice();
    bool LaunchInstance(const QString& programPath, const QString& instanceId, int x, int y, int width, int height);
    void OnDeviceChange(DeviceChangeKind kind, const QString& interfacePath);
    void OnEndpointDebug();
    void OnResetEndpoint();
    void OnResetDevice();
    void OnWindowTop();
    void OnApplicationLook(int id);
    void OnSettingChange();
    void SaveIniSettings();
    // Destroys every debug window and its child frame now (not later from the event loop), so
    // that they end while the frame and its panes still exist. Every exit path comes here.
    void closeDebugWindows();
    // Whether the frame went through its close (INI file and layout written).
    bool closed() const { return closed_; }

    // Sets the four driver time-outs from the settings; logs a failure.

    DeviceInfoWnd* deviceInfoPane() const { return deviceInfo_; }
    COutputWnd* outputPane() const { return output_; }
    QMdiArea* mdiArea() const { return mdi_; }
    QToolBar* toolBar() const { return toolBar_; }
    // The action of a command id (nullptr when there is none).
    QAction* action(int id) const;
    int applicationLook() const { return look_; }
    bool topmost() const { return topmost_; }
    // The frame caption: the active document's title before the program's name.
    void updateCaption();
    // The command state shown by menus and tool bar, brought in step with the program's state.
    void updateCommandStates();
    // A document was made or closed: menus and caption follow the current debug window.
    void onDocumentsChanged();

    // The program started for a further device gets its window's position and size this way.
    static constexpr const char* kPlacementKey = "WindowPlacement/MainWindowRect";

    // The window's place at start-up: the position and size it was given (the process started
    // for a further device), else the placement stored when it last closed, else 1100 x 720; then
    // fitted on the screen (fitOnScreen).
    void restorePlacement(const std::optional<QRect>& given);
    // Moves the window, and shrinks it where it is larger than the available area of its screen,
    // so that all of it is on that screen, the status bar at its bottom included. A maximised or
    // full-screen window stays as it is.
    void fitOnScreen();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QAction* makeAction(int id, const QString& text);
    void createMenus();
    void createToolBar();
    void createStatusBar();
    bool createPanes();
    void applyLook(int id);
    void onSubWindowActivated(QMdiSubWindow* window);
    void tile(Qt::Orientation orientation);
    void showWindowManager();
    void showCustomize();

    CTalvixApp& app_;
    DeviceInfoWnd* deviceInfo_ = nullptr;
    COutputWnd* output_ = nullptr;
    QMdiArea* mdi_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    QMenu* lookMenu_ = nullptr;
    QMenu* paneListMenu_ = nullptr;
    QLabel* statusMessage_ = nullptr;
    ui::DeviceNotifier* notifier_ = nullptr;
    // The selection dialog while it is open: it follows device changes too.
    QPointer<DlgDeviceSelect> selection_;
    std::map<int, QAction*> actions_;
    bool topmost_ = false;
    bool closed_ = false;
    bool debugCommands_ = false;
    int look_ = cmd::kDefaultLook;
};

} // namespace valkyn
