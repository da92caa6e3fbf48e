/*
 * Builds the feedback form, checks that a question was typed, and hands the texts and attachment
 * paths to a worker thread that submits them through a fresh service client. The worker posts its
 * result back to the user-interface thread, where submissionEnded joins it and reports success or
 * the reason for failure. While the worker exists, busy() is true: the inputs are disabled, Submit
 * is ignored and reject() refuses to close. Attachments come either from the file dialog, kept as
 * chosen, or from text typed into the field.
 */
#include "online/dialogs/dlg_advice_back.h"

#include "engine/app_folders.h"
#include "online/dialogs/dialog_units.h"
#include "online/dialogs/dim_edit_ctrl.h"
#include "online/dialogs/language_text.h"
#include "online/dialogs/service_fault_text.h"
#include "online/host_info.h"
#include "online/machine_uid.h"
#include "online/online_service_client.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/message_boxes.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace valkyn {

CDlg_AdviceBack::CDlg_AdviceBack(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("AdviceBackDlg"));
    questionGroup_ = new QGroupBox(this);
    // Every child is parented to its group box or to the dialog, so Qt deletes them with the
    // dialog.
    question_ = new CDimEditCtrl(questionGroup_);
    question_->setObjectName(QStringLiteral("Question"));
    contactGroup_ = new QGroupBox(this);
    emailLabel_ = new QLabel(contactGroup_);
    email_ = new CDimEditCtrl(contactGroup_);
    email_->setObjectName(QStringLiteral("Email"));
    // The contact and attachment fields are single-line, so Enter in them adds no line break; the
    // question field keeps several lines.
    email_->setSingleLine(true);
    phoneLabel_ = new QLabel(contactGroup_);
    phone_ = new CDimEditCtrl(contactGroup_);
    phone_->setObjectName(QStringLiteral("Phone"));
    phone_->setSingleLine(true);
    attachGroup_ = new QGroupBox(this);
    attachments_ = new CDimEditCtrl(attachGroup_);
    attachments_->setObjectName(QStringLiteral("Attachments"));
    attachments_->setSingleLine(true);
    browse_ = new QPushButton(QStringLiteral("..."), attachGroup_);
    browse_->setObjectName(QStringLiteral("AddAttachment"));
    // Neither button is auto-default, so Enter never presses Submit or the browse button;
    // keyPressEvent swallows Enter as well.
    browse_->setAutoDefault(false);
    submit_ = new QPushButton(this);
    submit_->setObjectName(QStringLiteral("Submit"));
    submit_->setAutoDefault(false);
    connect(submit_, &QPushButton::clicked, this, &CDlg_AdviceBack::OnBnClickedSubmit);
    connect(browse_, &QPushButton::clicked, this, &CDlg_AdviceBack::OnBnClickedAddAttachment);

    auto* questionLayout = new QVBoxLayout(questionGroup_);
    questionLayout->addWidget(question_);
    auto* contactLayout = new QHBoxLayout(contactGroup_);
    contactLayout->addWidget(emailLabel_);
    contactLayout->addWidget(email_, 1);
    contactLayout->addSpacing(dialogUnitsToPixels(*this, 10, 0).width());
    contactLayout->addWidget(phoneLabel_);
    contactLayout->addWidget(phone_, 1);
    auto* attachLayout = new QHBoxLayout(attachGroup_);
    attachLayout->addWidget(attachments_, 1);
    browse_->setFixedWidth(dialogUnitsToPixels(*this, 20, 0).width());
    attachLayout->addWidget(browse_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(questionGroup_, 1);
    layout->addWidget(contactGroup_);
    layout->addWidget(attachGroup_);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    submit_->setMinimumWidth(dialogUnitsToPixels(*this, 60, 0).width());
    buttonRow->addWidget(submit_);
    buttonRow->addStretch(1);
    layout->addLayout(buttonRow);
    setMinimumSize(dialogUnitsToPixels(*this, 301, 235));

    // Runs last, once every widget it sets texts on exists.
    OnInitDialog();
}

CDlg_AdviceBack::~CDlg_AdviceBack()
{
    // Waits for a submission still running, since destroying a joinable std::thread calls
    // std::terminate.
    if (worker_.joinable())
        worker_.join();
}

void CDlg_AdviceBack::OnInitDialog()
{
    setWindowTitle(languageText("在线反馈", "Online feedback"));
    questionGroup_->setTitle(languageText("您的问题或建议", "Your questions or suggestions"));
    contactGroup_->setTitle(languageText("联系方式", "Your contact details"));
    emailLabel_->setText(languageText("邮箱", "email"));
    phoneLabel_->setText(languageText("电话", "phone"));
    attachGroup_->setTitle(languageText("附件", "Attachment"));
    submit_->setText(languageText("确定", "sure"));
    question_->SetDimText(languageText("请详细描述您的问题或建议，有助于我们快速定位和修改问题",
                                       "Please provide a detailed description of your problem or suggestion."));
    email_->SetDimText(languageText("请留下您的邮箱", "Your email address."));
    phone_->SetDimText(languageText("请留下您的电话", "Your phone number."));
    attachments_->SetDimText(languageText("添加附件", "Add attachment"));
}

std::vector<std::string> CDlg_AdviceBack::attachmentList() const
{
    std::vector<std::string> paths;
    const QString text = attachments_->toPlainText();
    // A file name may hold ";": the chosen files are taken as chosen, only typed text is split.
    if (!chosenFiles_.isEmpty() && text == chosenText_) {
        for (const QString& file : chosenFiles_)
            paths.push_back(file.toStdString());
        return paths;
    }
    for (const QString& piece : text.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        paths.push_back(piece.toStdString());
    return paths;
}

void CDlg_AdviceBack::OnBnClickedSubmit()
{
    // A second click while a worker runs is ignored.
    if (busy())
        return;
    const QString question = question_->toPlainText();
    if (question.isEmpty()) {
        ui::messageBox(this, languageText("请填写您的问题或建议", "Please fill in your questions or suggestions"));
        return;
    }
    Submission submission;
    const QString email = email_->toPlainText();
    const QString phone = phone_->toPlainText();
    // Empty contact fields are replaced by the class's default values; only an empty question is
    // refused.
    submission.email = email.isEmpty() ? std::string(DefaultEmail) : email.toStdString();
    submission.phone = phone.isEmpty() ? std::string(DefaultPhone) : phone.toStdString();
    submission.attachments = attachmentList();
    // Line breaks as typed, in the form the service has always received.
    QString description = question;
    // Example: "a\nb" is sent as "a\r\nb".
    description.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    submission.description = description.toStdString();

    // The inputs are disabled before the thread starts, so nothing changes or resubmits while it
    // runs.
    setBusy(true);
    // The submission is moved into the thread; the result is posted as a queued call, so
    // submissionEnded runs on the dialog's thread and not on the worker.
    worker_ = std::thread([this, submission = std::move(submission)] {
        ServiceFault fault = send(submission);
        QMetaObject::invokeMethod(
            this, [this, fault = std::move(fault)] { submissionEnded(fault); }, Qt::QueuedConnection);
    });
}

ServiceFault CDlg_AdviceBack::send(const Submission& submission)
{
    OnlineServiceClient client;
    // The public endpoint is chosen only when an internet connection is detected; otherwise the
    // client's default applies.
    if (IsInternetConnected())
        client.setPublicEndpoint(true);
    client.updateEnvInfo(MachineUid, "0", "0", ServiceOsType, client.getPcName());
    if (client.feedbackSubmit(MachineUid, ServiceAliasName, submission.attachments, "0", submission.description,
                              submission.email, "0", ServiceOsType, submission.phone, AppVersion))
        return {};
    // A failed submit with no recorded fault is still reported, as NoAnswer, so a failure never
    // reaches the caller as success.
    return client.lastFault.failed() ? client.lastFault : ServiceFault(ServiceFaultKind::NoAnswer);
}

QString CDlg_AdviceBack::failedText(const ServiceFault& fault)
{
    return serviceFaultSentence("反馈失败", "Feedback failed", fault);
}

void CDlg_AdviceBack::submissionEnded(const ServiceFault& fault)
{
    // Joined first, so busy() turns false before the controls come back and before a message box
    // runs its own event loop.
    if (worker_.joinable())
        worker_.join();
    setBusy(false);
    if (!fault.failed()) {
        ui::messageBox(this, languageText("反馈成功", "Feedback is successful"));
        // After success the attachment field and the remembered choice are cleared and the dialog
        // closes as accepted; on failure it stays open with the texts intact for another try.
        attachments_->clear();
        chosenFiles_.clear();
        chosenText_.clear();
        accept();
    } else {
        ui::messageBox(this, failedText(fault), QStringLiteral("Valkyn"), ui::MsgIcon::Warning);
    }
}

void CDlg_AdviceBack::setBusy(bool on)
{
    // The inputs and both buttons are disabled and re-enabled together, so nothing can start or
    // alter a submission while one runs.
    for (QWidget* w :
         {static_cast<QWidget*>(question_), static_cast<QWidget*>(email_), static_cast<QWidget*>(phone_),
          static_cast<QWidget*>(attachments_), static_cast<QWidget*>(browse_), static_cast<QWidget*>(submit_)})
        w->setEnabled(!on);
    if (on)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void CDlg_AdviceBack::OnBnClickedAddAttachment()
{
    // The filter matches every file. Cancelling returns an empty list and leaves the field as it
    // was.
    const QStringList files = ui::fileDialogs().openFiles(this, QString(), QString(), QStringLiteral("File(*.*) (*)"));
    if (files.isEmpty())
        return;
    QString text;
    // Each path is followed by ";", the last one included; the new choice replaces any earlier
    // text rather than adding to it.
    for (const QString& file : files)
        text += file + QLatin1Char(';');
    attachments_->setPlainText(text);
    chosenFiles_ = files;
    chosenText_ = text;
}

void CDlg_AdviceBack::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    const bool enterOrEscape = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
    // Neither key confirms or closes the dialog, except Escape from the question field.
    if (enterOrEscape && focusWidget() != question_) {
        event->accept();
        return;
    }
    // Enter that reaches the dialog is swallowed in every case.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CDlg_AdviceBack::reject()
{
    // Not while sending: the worker reports back to this dialog.
    if (busy())
        return;
    QDialog::reject();
}

} // namespace valkyn
