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
#include <string>
#include <vector>

#include "engine/engine_ports.h"
#include "engine/message_bus.h"
#include "windows/flow/flow_file.h"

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

    // The runner's WM_FLOW_STATE: 1 (started) locks the loop box and the list and turns the start
    // button into a stop button, 0 (ended) undoes that; other values change nothing.
    void OnFlowState(std::int64_t state);
    // The row's arrow (WM_LIST_BUTTON): runs that row's task alone.
    void RunTaskRow(int row);

    // The task entries, in list order.
    const std::vector<TaskEntry>& entries() const { return entries_; }
    // From the runner's start report to its end report.
    bool flowRunning() const { return flowRunning_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnBnClickedStartStop();
    void OnBnClickedAdd();
    void OnBnClickedEdit();
    void OnBnClickedDelete();
    void OnCopyTask();
    void OnPasteTask();
    void OnImportFlow();
    void OnExportFlow();

    void buildLayout();
    void setUpList();
    void chooseImages();
    void refreshList();
    void showContextMenu(const QPoint& pos);
    // The one selected row; a message box and -1 when none or several are selected.
    int singleSelection(const QString& noneZh, const QString& noneEn);
    // The task as it runs on the device's endpoint at its position; none when the device has no
    // such endpoint, its line kept for tellTasksNotRun.
    std::shared_ptr<TaskInfo> runnable(const TaskInfo& task);
    // Logs the lines of the tasks that runnable() refused, once.
    void tellTasksNotRun();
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
    bool flowRunning_ = false;
    // The lines of the tasks not handed to the run, told once the run's start is (or at once when
    // no run starts), so that they follow the start line as the run's own lines do.
    std::vector<std::u16string> notRun_;
    std::unique_ptr<WorkFlow> flow_;
};

} // namespace valkyn
