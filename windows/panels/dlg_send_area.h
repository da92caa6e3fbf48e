#pragma once
// CDlg_SendArea: the send panel in which the user prepares what an OUT endpoint is sent: text or
// hexadecimal bytes, the packet length, timed sending at an interval, a whole file, and the
// driver's buffered download. It validates the values, keeps them in its own configuration and
// asks its owner to start or stop sending or file sending. The multi-endpoint window holds one;
// the OUT window holds one without the length field (its packets are the endpoint's maximum).
//
// The owner's engine reads it as a SendPort from its write task, always under the engine's
// dataMutex (setDataMutex). The panel keeps the text and a snapshot of the hexadecimal bytes as
// copies that it changes only on the user-interface thread and only under that lock, so a write
// task never sees a half-changed text or buffer and never reads a widget.
#include "engine/engine_ports.h"
#include "engine/transfer_records.h"
#include "windows/panels/panel_owners.h"

#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace valkyn {

class CHexEdit;

class CDlg_SendArea : public QWidget, public SendPort {
    Q_OBJECT
public:
    explicit CDlg_SendArea(SendOwner* owner, QWidget* parent = nullptr);
    ~CDlg_SendArea() override;

    // A copy of the owner's OUT configuration; the length field shows its maximum packet size.
    void SetConfig(const EpCfgInfoEx& config);
    const EpCfgInfoEx& config() const { return config_; }
    void SetName(const QString& name) { name_ = name; }
    const QString& name() const { return name_; }
    // The lock under which the owner's engine reads the panel. Set before the engine can start;
    // until then the panel uses a lock of its own.
    void setDataMutex(std::mutex& mutex) { lock_ = &mutex; }
    // Without the length field: the data length stays the configuration's.
    void hideLengthField();
    // Without an endpoint nothing can be sent: the start buttons and the buffer box are locked.
    void setEndpointAvailable(bool available);
    // Captions and locks while the owner's send or file task runs (Idle when it has ended).
    void setTaskState(PanelTask state);
    // The display settings for the send editors: colours of the hexadecimal editor, the display
    // font and the display colours of the text editor.
    void applyDisplaySettings();

    // SendPort: called by the owner's write task under the engine's dataMutex.
    bool hexMode() const override { return hex_.load(); }
    std::shared_ptr<const std::vector<std::uint8_t>> hexBytes() const override { return bytes_; }
    std::u16string text() const override { return text_; }
    int textEncoding() const override { return encoding_.load(); }

private:
    void OnEnKillfocusLength();
    void OnEnKillfocusInterval();
    void OnBnClickedTimedSend();
    void OnBnClickedSend();
    void OnEnChangeSendText();
    void OnBnClickedHex();
    void OnBnClickedFileRow();
    void OnEnChangeFilePath(const QString& path);
    void OnBnClickedSendFile();
    void OnBnClickedClearSend();
    void OnBnClickedBufferMode();
    // The box shows the driver's buffered download, read anew at each switch of anyone's.
    void showBufferedDownload();
    void OnHexEdited();
    void setSendRunning(bool running);
    void setFileRunning(bool running);
    // The text edit in the display colours (foreground FontColor, background BackgroundColor).
    void applyEditColours();

    // The interval text's checks and the length check of both start buttons; false after a box.
    bool checkStart();
    void takeLength();
    void snapshotHexBytes();
    void setFileRowShown(bool shown);

    SendOwner* owner_;
    EpCfgInfoEx config_;
    QString name_;
    std::mutex ownMutex_;
    std::mutex* lock_ = &ownMutex_;
    bool lengthField_ = true;
    PanelTask state_ = PanelTask::Idle;

    // Read by the write task; changed under *lock_.
    std::u16string text_;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_ = std::make_shared<const std::vector<std::uint8_t>>();
    std::atomic<bool> hex_{false};
    std::atomic<int> encoding_{0};

    bool timed_ = false;
    int lastInterval_ = 500;

    QCheckBox* hexBox_ = nullptr;
    QCheckBox* bufferBox_ = nullptr;
    QLabel* lengthLabel_ = nullptr;
    QLineEdit* lengthEdit_ = nullptr;
    QCheckBox* timedBox_ = nullptr;
    QLineEdit* intervalEdit_ = nullptr;
    QPushButton* sendButton_ = nullptr;
    QPlainTextEdit* textEdit_ = nullptr;
    CHexEdit* hexEdit_ = nullptr;
    QPushButton* fileRowButton_ = nullptr;
    QLineEdit* filePath_ = nullptr;
    QToolButton* browse_ = nullptr;
    QPushButton* sendFileButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
};

} // namespace valkyn
