#pragma once
// CDlg_RevArea: the receive panel of the IN, multi-endpoint and flow windows. It shows what an IN
// endpoint delivers in a large-data display with its display boxes, saves and clears the received
// capture, chooses the real-time save file, and holds the receive settings of the endpoint
// (packet length, timed reading and its interval, the driver's buffered upload, start/stop). In
// flow mode the receive settings are hidden: the flow runner does the reading.
//
// The engines read it as a ReceivePort from their tasks: the stop-display and real-time save flags
// are atomics, the path is guarded by the panel's own lock. Everything else belongs to the
// user-interface thread.
#include "engine/engine_ports.h"
#include "engine/transfer_records.h"
#include "windows/panels/panel_owners.h"

#include <QString>
#include <QWidget>

#include <atomic>
#include <mutex>
#include <string>

class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace valkyn {

class CPerEdit;

class CDlg_RevArea : public QWidget, public ReceivePort {
    Q_OBJECT
public:
    // owner may be null (the flow window): then the start button asks nobody.
    CDlg_RevArea(ReceiveOwner* owner, const QString& captureDirectory, const QString& captureName,
                 QWidget* parent = nullptr);
    ~CDlg_RevArea() override;

    void SetName(const QString& name) { name_ = name; }
    const QString& name() const { return name_; }
    // The panel's copy of the configuration; the length field shows its length.
    void SetConfig(const EpCfgInfoEx& config);
    const EpCfgInfoEx& config() const { return config_; }
    void SetFlowMode();
    bool flowMode() const { return flowMode_; }

    // Without an endpoint nothing can be read: the start button and the buffer box are locked.
    void setEndpointAvailable(bool available);
    // Captions and locks while the owner's read task runs (Reading) and after it ended (Idle).
    void setTaskState(PanelTask state);
    // The display settings for the panel's display control.
    void applyDisplaySettings();

    // ReceivePort, any thread.
    bool stopDisplay() const override { return stopDisplay_.load(); }
    bool realTimeSave() const override { return realTimeSave_.load(); }
    std::u16string realTimeSavePath() const override;
    DisplaySink* display() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnLogMode();
    void OnHexDisplay();
    void OnAutoScroll();
    void OnStopDisplay();
    void OnClear();
    void OnSave();
    void OnRealTimeSave();
    void OnPathChanged(const QString& text);
    void OnLengthFocusOut();
    void OnBufferMode();
    // The box shows the driver's buffered upload of the panel's endpoint, read anew at each switch
    // of that endpoint's, whoever made it.
    void showBufferedUpload();
    void OnTimedReading();
    void OnStartStop();

    void setPathShown(bool shown);
    void takeLength(bool warn);
    // The real-time save file, by the box or the "..." button: a name without a dot gets ".txt";
    // empty when cancelled or refused (the refusal shown).
    QString chooseRealTimeFile();

    ReceiveOwner* owner_;
    QString name_;
    EpCfgInfoEx config_;
    bool flowMode_ = false;
    bool timed_ = false;
    bool reading_ = false; // from the owner's read task's start report to its end report

    std::atomic<bool> stopDisplay_{false};
    std::atomic<bool> realTimeSave_{false};
    mutable std::mutex pathMutex_;
    std::u16string path_; // guarded by pathMutex_

    CPerEdit* edit_ = nullptr;
    QCheckBox* autoScroll_ = nullptr;
    QCheckBox* stopBox_ = nullptr;
    QCheckBox* logBox_ = nullptr;
    QCheckBox* hexBox_ = nullptr;
    QCheckBox* saveBox_ = nullptr;
    QLineEdit* pathEdit_ = nullptr;
    QToolButton* browseButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QLabel* lengthLabel_ = nullptr;
    QLineEdit* lengthEdit_ = nullptr;
    QCheckBox* timedBox_ = nullptr;
    QLineEdit* intervalEdit_ = nullptr;
    QCheckBox* bufferBox_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QWidget* settingsRow_ = nullptr;
    QWidget* boxColumn_ = nullptr;
};

} // namespace valkyn
