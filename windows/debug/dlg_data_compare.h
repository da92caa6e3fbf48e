#pragma once
// The modal loop-test dialog "端点测试": one engine sends a data file on an OUT endpoint while a
// second receives on an IN endpoint, saves what comes back and compares it with the file. The
// dialog shows the byte counts and speeds of both directions and keeps a log list of its own.
//
// The engines reach the dialog only through WM_THREAD_STATE and WM_LOG_QUEUE on the message bus and
// through their atomic counters; everything here runs on the user-interface thread.
#include "engine/engine_ports.h"
#include "engine/message_bus.h"
#include "engine/transfer_records.h"

#include <QDialog>
#include <QMap>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace valkyn {

class CNewListBox;
class RWThreadEx;

class CDlgDataCompare : public QDialog, private MessageReceiver {
    Q_OBJECT
public:
    explicit CDlgDataCompare(QWidget* parent = nullptr);
    ~CDlgDataCompare() override;

    // One log entry: the time prefix, then the text as it stands; a repeated text replaces the
    // last entry with its repeat count (counted apart from the output pane's).
    void AppendLog(std::string_view text);

    // The Rx file name made from a Tx file name: "Rx0" before the extension of the file name, or
    // after the whole name when it has none.
    static QString rxFileNameFor(const QString& txPath);

    // Controls, for tests that work the dialog as a user does.
    QComboBox* outCombo() const { return outCombo_; }
    QComboBox* inCombo() const { return inCombo_; }
    QLineEdit* transferLengthEdit() const { return transferLength_; }
    QLineEdit* packetLengthEdit() const { return packetLength_; }
    QLineEdit* intervalEdit() const { return interval_; }
    QCheckBox* bufferModeBox() const { return bufferMode_; }
    QCheckBox* stopOnErrorBox() const { return stopOnError_; }
    QLineEdit* txEdit() const { return txEdit_; }
    QLineEdit* rxEdit() const { return rxEdit_; }
    QPushButton* txBrowseButton() const { return txBrowse_; }
    QPushButton* rxBrowseButton() const { return rxBrowse_; }
    QPushButton* startButton() const { return start_; }
    QPushButton* resetButton() const { return reset_; }
    QLabel* sentCountLabel() const { return sentCount_; }
    QLabel* receivedCountLabel() const { return receivedCount_; }
    QLabel* sendSpeedLabel() const { return sendSpeed_; }
    QLabel* receiveSpeedLabel() const { return receiveSpeed_; }
    CNewListBox* logList() const { return log_; }
    const CompareDataPathInfo& compareInfo() const { return *info_; }
    bool running() const { return running_; }

    // The timer's work: totals and speeds of both engines.
    void OnTimerCounts();

private:
    void handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override;
    void buildControls();
    void fillEndpointCombos();
    void onTxChanged();
    void onBrowseTx();
    void onBrowseRx();
    void onStartStop();
    void onResetCounts();
    // The dialog's checks of the edits and the files; false after its message.
    bool validate();
    bool fillConfigurations();
    void setRunning(bool running);
    void message(const QString& text);

    QComboBox* outCombo_ = nullptr;
    QComboBox* inCombo_ = nullptr;
    QLineEdit* transferLength_ = nullptr;
    QLineEdit* packetLength_ = nullptr;
    QLineEdit* interval_ = nullptr;
    QCheckBox* bufferMode_ = nullptr;
    QCheckBox* stopOnError_ = nullptr;
    QLineEdit* txEdit_ = nullptr;
    QLineEdit* rxEdit_ = nullptr;
    QPushButton* txBrowse_ = nullptr;
    QPushButton* rxBrowse_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* reset_ = nullptr;
    QLabel* sentCount_ = nullptr;
    QLabel* receivedCount_ = nullptr;
    QLabel* sendSpeed_ = nullptr;
    QLabel* receiveSpeed_ = nullptr;
    CNewListBox* log_ = nullptr;
    QTimer* timer_ = nullptr;

    // Combo item → endpoint index.
    QMap<int, int> outEndpoints_;
    QMap<int, int> inEndpoints_;

    ScopedReceiver receiver_{this};
    std::unique_ptr<UserPrompt> prompt_;
    std::shared_ptr<CompareDataPathInfo> info_ = std::make_shared<CompareDataPathInfo>();
    EpCfgInfoEx sendConfig_;
    EpCfgInfoEx receiveConfig_;
    std::unique_ptr<RWThreadEx> sender_;
    std::unique_ptr<RWThreadEx> receiverEngine_;
    bool running_ = false;

    std::chrono::steady_clock::time_point lastTick_;
    std::uint64_t lastSent_ = 0;
    std::uint64_t lastReceived_ = 0;
};

} // namespace valkyn
