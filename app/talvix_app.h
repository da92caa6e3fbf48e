#pragma once
// The application object: start-up (the device of the command line, folders, language, machine
// identifier, settings, main frame, device selection), the commands that make debug windows with
// the rule that refuses a second window on the same endpoints, the settings and About commands,
// and applying changed settings to every open window.
#include "platform/usb/kx790.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <optional>

class QTranslator;

namespace valkyn {

class CChildFrame;
class CMainFrame;

class CTalvixApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Replaces the user's data folder (tests).
        std::optional<std::filesystem::path> dataRoot;
        // Whether start-up shows the main window (tests render it without showing).
        bool showMainWindow = true;
        // Replaces the system locale's answer to whether the interface speaks Chinese (tests).
        std::optional<bool> chinese;
    };

    CTalvixApp();
    explicit CTalvixApp(Options options);
    ~CTalvixApp() override;

    // Start-up; `arguments` are the command-line arguments after the program name. False when
    // the program is to end at once; exitCode() then says with what.
    bool InitInstance(const QStringList& arguments);
    // Gives the device back: closes it and restores its previous driver. Idempotent.
    int ExitInstance();
    int exitCode() const { return exitCode_; }

    CMainFrame* mainFrame() const { return frame_.get(); }

    // Commands.
    void OnFileNew();
    void OnFileOpen();
    void OnAppAbout();
    void OnSingleEndpointDebug();
    void OnMultiEndpointDebug();
    void OnFlowDebug();
    void OnDataCompare();
    // The settings sheet on a page (0 base, 1 storage, 2 display), then ApplySettingsToWindows.
    void OnSettings(int page);

    // The display settings go to the debug window of every open document.
    void ApplySettingsToWindows();

    // The new-document step without the duplicate-window rule: document, child frame, view and
    // its debug window. Returns the new frame.
    CChildFrame* createDocument();

    // Driver command 18 with one data byte (1 when `on`).
    static bool EnableReadWriteSync(usb::Handle handle, bool on);
    static QString LongestCommonSubstring(const QString& newTitle, const QString& docTitle);
    static bool IsTitleMatch(const QString& common);

    // The text of the duplicate-window message for a common run.
    static QString duplicateWindowMessage(const QString& common);

private:
    void createFolders();
    // Qt's own texts in the language of the windows (bIsChinese); removed with this object.
    void installLibraryTexts();
    // The loop-test dialog and the settings sheet behind their dialog hooks.
    void installOwnDialogs();

    Options options_;
    std::unique_ptr<QTranslator> libraryTexts_; // removes itself from the application when it goes
    std::unique_ptr<CMainFrame> frame_;
    int exitCode_ = 0;
    bool exited_ = false;
};

// The one application object of the process (null while none exists).
extern CTalvixApp* theApp;

} // namespace valkyn
