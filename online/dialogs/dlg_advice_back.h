#pragma once
// The feedback dialog: a question or suggestion, an e-mail address and a phone number, files to
// attach, all sent to the online service. The sending runs on a worker thread while the dialog
// shows that it is busy, so that a large attachment can take as long as it needs.
#include "online/service_fault.h"

#include <QDialog>
#include <QStringList>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class QGroupBox;
class QLabel;
class QPushButton;

namespace valkyn {

class CDimEditCtrl;

class CDlg_AdviceBack : public QDialog {
public:
    explicit CDlg_AdviceBack(QWidget* parent);
    ~CDlg_AdviceBack() override;

    void OnInitDialog();
    void OnBnClickedSubmit();
    void OnBnClickedAddAttachment();

    // The files a submission would upload now: the chosen files while the field shows just them,
    // otherwise the field's text split at every ";" (empty pieces dropped).
    std::vector<std::string> attachmentList() const;
    bool busy() const { return worker_.joinable(); }

    // Sent when the user leaves the field empty.
    static constexpr char DefaultEmail[] = "noreply@example.com";
    static constexpr char DefaultPhone[] = "12345678912";

    // The not-sent message with its reason.
    static QString failedText(const ServiceFault& fault);

    // Refused while sending: the worker reports back to the dialog.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Submission {
        std::string description, email, phone;
        std::vector<std::string> attachments;
    };
    void setBusy(bool on);
    void submissionEnded(const ServiceFault& fault);
    // None when the feedback was sent, else why not.
    static ServiceFault send(const Submission& submission);

    QGroupBox* questionGroup_ = nullptr;  // 1197
    CDimEditCtrl* question_ = nullptr;    // 1198
    QGroupBox* contactGroup_ = nullptr;   // 1199
    QLabel* emailLabel_ = nullptr;        // 1200
    CDimEditCtrl* email_ = nullptr;       // 1201
    QLabel* phoneLabel_ = nullptr;        // 1202
    CDimEditCtrl* phone_ = nullptr;       // 1203
    QGroupBox* attachGroup_ = nullptr;    // 1204
    QPushButton* submit_ = nullptr;       // 1205
    CDimEditCtrl* attachments_ = nullptr; // 1206
    QPushButton* browse_ = nullptr;       // 1207

    // The files chosen in the file dialog, and the text that showed them.
    QStringList chosenFiles_;
    QString chosenText_;
    std::thread worker_;
};

} // namespace valkyn
