#pragma once
// CDlg_RWFlow: the task panel of the flow window. It keeps the ordered list of flow tasks in a
// check list, edits them in the task editor, runs the ticked ones once or in a loop (or one row
// from its arrow) through the WorkFlow it owns, and saves and loads the list as flow files.
//
// The window that holds the panel hears the runner's WM_FLOW_STATE and the list's WM_LIST_BUTTON
// and hands them on (OnFlowState, RunTaskRow). Whether the start button starts or stops follows
// those reports and the runner's own running flag, never the button's caption, so both languages
// behave alike.
#include <QWidget>

#include <memory>
#include <vector>

#include "engine/engine_ports.h"
#include "engine/message_bus.h"
#include "windows/flow_file.h"

class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;

namespace valkyn {

class CECListCtrl;
class WorkFlow;

class CDlg_RWFlow : public QWidget {
    Q_OBJECT
public:
    // ownerWindow receives WM_FLOW_STATE; receivePanel shows and saves what the flow moves and
    // must outlive the panel.
    CDlg_RWFlow(QWidget* parent, ReceiverId ownerWindow, ReceivePort* receivePanel);
    // Stops the flow and waits for it before the list and controls go.
    ~CDlg_RWFlow() override;

    void OnFlowState(std::int64_t state);
    void RunTaskRow(int row);

    const std::vector<TaskEntry>& entries() const { return entries_; }
    bool flowRunning() const { return flowRunning_; }
    CECListCtrl* list() const { return list_; }
    QCheckBox* loopBox() const { return loop_; }
    QPushButton* startButton() const { return start_; }
    QLabel* addImage() const { return add_; }
    QLabel* editImage() const { return edit_; }
    QLabel* deleteImage() const { return delete_; }
    // The context menu of the list, with its texts of the language once it has been shown.
    QMenu* contextMenu() const { return menu_; }
    // The bitmap size chosen for the three images: 0 (24 pixels) to 6 (96 pixels).
    int imageSizeIndex() const { return imageSize_; }
    // The preview of the "数据" column.
    static QString dataPreview(const TaskInfo& task);

public slots:
    void OnBnClickedStartStop();
    void OnBnClickedAdd();
    void OnBnClickedEdit();
    void OnBnClickedDelete();
    void OnCopyTask();
    void OnPasteTask();
    void OnImportFlow();
    void OnExportFlow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildLayout();
    void setUpList();
    void chooseImages();
    void refreshList();
    void showContextMenu(const QPoint& pos);
    // The one selected row; a message box and -1 when none or several are selected.
    int singleSelection(const QString& noneZh, const QString& noneEn);
    // The task as it runs on the device's endpoint at its position; none (logged) when the device
    // has no such endpoint.
    std::shared_ptr<TaskInfo> runnable(const TaskInfo& task) const;
    void message(const QString& zh, const QString& en);
    QString startCaption() const;

    int selectedRow_ = -1;
    TaskEntry copyBuffer_;
    std::vector<TaskEntry> entries_;
    CECListCtrl* list_ = nullptr;
    QLabel* add_ = nullptr;
    QLabel* delete_ = nullptr;
    QLabel* edit_ = nullptr;
    QCheckBox* loop_ = nullptr;
    QPushButton* start_ = nullptr;
    QMenu* menu_ = nullptr;
    int imageSize_ = 0;
    bool flowRunning_ = false;
    std::unique_ptr<WorkFlow> flow_;
};

} // namespace valkyn
