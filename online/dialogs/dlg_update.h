#pragma once
// The update dialog: shows the program's version and the newest one the online service offers,
// and on request downloads the package on a thread of its own (a timer on the user-interface
// thread shows the progress) and installs it.
#include "online/online_service_client.h"

#include <QDialog>
#include <QFont>
#include <QString>

#include <atomic>
#include <thread>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace valkyn {

class CDlg_Update : public QDialog {
public:
    struct Target {
        // The program file that is updated; empty: the running executable. Its folder is the
        // program folder, and the program is started again from there.
        QString programFile;
    };

    explicit CDlg_Update(QWidget* parent, Target target = {});
    ~CDlg_Update() override;

    // Opening: the texts, then the version check (before the dialog is shown).
    void OnInitDialog();
    void OnBnClickedUpdate();

    bool downloading() const { return worker_.joinable(); }
    QString programFile() const { return programFile_; }

    // The no-update text, the texts of a check, a download or an installation that failed, and
    // the texts for a program folder that cannot be updated.
    static QString noUpdateText();
    static QString checkFailedText(const ServiceFault& fault);
    static QString downloadFailedText(const ServiceFault& fault);
    static QString installFailedText(const ServiceFault& fault);
    static QString rootRefusalText();
    static QString folderRefusalText();

    // Refused while the package arrives: the download thread uses the dialog's client.
    void reject() override;

private:
    void InitTexts();
    void CheckVersion();
    void showProgress();
    void downloadEnded();
    static void DownloadWorker(CDlg_Update* dialog, std::string folder, std::atomic<bool>& ok, std::atomic<bool>& done);

    OnlineServiceClient client_;
    QFont titleFont_;
    QLabel* message_ = nullptr;        // 1111
    QLabel* currentLabel_ = nullptr;   // 1189
    QLabel* current_ = nullptr;        // 1190
    QLabel* latestLabel_ = nullptr;    // 1191
    QLabel* latest_ = nullptr;         // 1192
    QPushButton* update_ = nullptr;    // 1193
    QLabel* progressLabel_ = nullptr;  // 1112
    QProgressBar* progress_ = nullptr; // 1194
    QLabel* percent_ = nullptr;        // 1195
    QTimer* poll_ = nullptr;

    QString programFile_;
    std::string workFolder_;
    std::atomic<bool> ok_{false};
    std::atomic<bool> done_{false};
    std::thread worker_;
};

} // namespace valkyn
