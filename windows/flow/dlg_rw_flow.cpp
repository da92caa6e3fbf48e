/*
 * Runs the task panel of the flow window. entries_ is the task list; refreshList rebuilds every
 * row of the CECListCtrl from it. Tasks are added, edited, deleted, copied and pasted through
 * CDlg_AddTask, three image labels and a context menu. Start hands the ticked tasks to a WorkFlow,
 * each remapped to the device's current endpoint at its position, and the flow writes into the
 * receive panel and reports to the owner window. The window passes the state back to OnFlowState,
 * which toggles the controls and logs the tasks that could not run. Import and export read and
 * write the list as an INI file.
 */
#include "windows/flow/dlg_rw_flow.h"

#include "engine/app_folders.h"
#include "engine/log.h"
#include "engine/text_utils.h"
#include "engine/work_flow.h"
#include "platform/ui/dpi_scale.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/message_boxes.h"
#include "platform/ui/modal_runner.h"
#include "settings/ini_file.h"
#include "windows/debug_window_support.h"
#include "windows/dialog_key_filter.h"
#include "windows/flow/dlg_add_task.h"
#include "windows/flow/ec_list_ctrl.h"
#include "windows/flow/ec_list_ctrl_header.h"
#include "windows/flow/task_endpoints.h"
#include "windows/flow/window_images.h"
#include "windows/widget_helpers.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

namespace valkyn {

namespace {

// Dialog units of the panel's template in pixels (a font of 8 points).
int dluX(int x)
{
    // For example, dluX(347) = 520 pixels and dluY(54) = 702 / 8 = 87 pixels.
    return x * 3 / 2;
}
int dluY(int y)
{
    return y * 13 / 8;
}

struct Column {
    const char* zh;
    const char* en;
    int width;
};
// Column 4 takes the width left over, as set in setUpList, and column 7 is the button column with
// no caption.
const Column kColumns[8] = {
    {"编号", "SN", 50},
    {"描述", "describe", 100},
    {"端点信息", "Endpoint Info", 100},
    {"数据长度", "Data Length", 70},
    {"数据", "Data", 80},
    {"延时", "delay", 50},
    {"重复", "Repeat", 50},
    {"", "", 50},
};

QString byLanguage(const char* zh, const char* en)
{
    // The flag is read on each call, so texts built later follow the current language.
    return bIsChinese.load() ? QString::fromUtf8(zh) : QString::fromUtf8(en);
}

QString fileFilter()
{
    // The file type entry "*.INI"; on Linux the lower-case spelling is a different name.
    return QStringLiteral("*.INI (*.INI *.ini)");
}

// The preview of the "数据" column: the bytes in hexadecimal, cut with "..." beyond 64 characters.
QString dataPreview(const TaskInfo& task)
{
    QString text;
    // The high nibble comes first: the byte 0x3A becomes "3A ".
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::uint8_t b : task.DataInfo) {
        text += QLatin1Char(kDigits[b >> 4]);
        text += QLatin1Char(kDigits[b & 0x0F]);
        text += QLatin1Char(' ');
        // Each byte adds 3 characters, so after 22 bytes the text is 66 long and "..." is added. A
        // task of 22 or more bytes shows 22 bytes followed by "...".
        if (text.size() > 64) {
            text += QStringLiteral("...");
            break;
        }
    }
    return text;
}

} // namespace

CDlg_RWFlow::CDlg_RWFlow(QWidget* parent, ReceiverId ownerWindow, ReceivePort* receivePanel) : QWidget(parent)
{
    // The widgets must exist first: chooseImages reads the size of the add label, and setUpList
    // configures list_.
    buildLayout();
    new DialogKeyFilter(this, DialogKeyFilter::Mode::Drop);
    chooseImages();
    setUpList();
    EngineOwner owner;
    owner.window = ownerWindow;
    owner.chinese = bIsChinese.load();
    // The language is captured once, when the flow is created.
    flow_ = std::make_unique<WorkFlow>(std::move(owner), receivePanel);
}

CDlg_RWFlow::~CDlg_RWFlow()
{
    // The flow writes into the receive panel: it ends before anything of the window goes.
    flow_->stop();
    flow_.reset();
}

void CDlg_RWFlow::buildLayout()
{
    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(dluX(7), dluY(7), dluX(7), dluY(4));
    top->setSpacing(dluY(2));
    list_ = new CECListCtrl(this);
    list_->setMinimumSize(dluX(347), dluY(54));
    top->addWidget(list_, 1);

    auto* row = new QHBoxLayout;
    row->setSpacing(dluX(12));
    // Each label acts as a button: eventFilter turns a left-button release on it into the matching
    // action.
    const auto image = [this, row] {
        auto* label = new QLabel(this);
        label->setFixedSize(dluX(20), dluY(20));
        label->setAlignment(Qt::AlignCenter);
        label->setCursor(Qt::PointingHandCursor);
        label->installEventFilter(this);
        row->addWidget(label);
        return label;
    };
    add_ = image();
    edit_ = image();
    delete_ = image();
    row->addStretch(1);
    loop_ = new QCheckBox(QStringLiteral("循环模式"), this);
    row->addWidget(loop_, 0, Qt::AlignBottom);
    row->addSpacing(dluX(8));
    // flowRunning_ is still false here, so the caption starts as Start.
    start_ = new QPushButton(startCaption(), this);
    start_->setMinimumSize(dluX(50), dluY(14));
    row->addWidget(start_, 0, Qt::AlignBottom);
    top->addLayout(row);

    connect(start_, &QPushButton::clicked, this, &CDlg_RWFlow::OnBnClickedStartStop);

    menu_ = new QMenu(this);
    nameControls({{list_, "taskList"},
                  {add_, "addImage"},
                  {edit_, "editImage"},
                  {delete_, "deleteImage"},
                  {loop_, "loopBox"},
                  {start_, "startButton"},
                  {menu_, "taskMenu"}});
    // The actions are created without text; showContextMenu finds them by object name and sets
    // their texts each time the menu opens.
    const auto action = [this](const char* name, void (CDlg_RWFlow::*slot)()) {
        QAction* a = menu_->addAction(QString());
        a->setObjectName(QString::fromLatin1(name));
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    action("menuAdd", &CDlg_RWFlow::OnBnClickedAdd);
    action("menuEdit", &CDlg_RWFlow::OnBnClickedEdit);
    action("menuDelete", &CDlg_RWFlow::OnBnClickedDelete);
    menu_->addSeparator();
    action("menuCopy", &CDlg_RWFlow::OnCopyTask);
    action("menuPaste", &CDlg_RWFlow::OnPasteTask);
    menu_->addSeparator();
    action("menuImport", &CDlg_RWFlow::OnImportFlow);
    action("menuExport", &CDlg_RWFlow::OnExportFlow);
}

void CDlg_RWFlow::chooseImages()
{
    const QSize size = add_->contentsRect().size();
    // The scale compares the label's contents with 30 pixels: a 45 by 45 contents area gives 1.5,
    // which selects image size 1.
    const float x = std::max(size.width() / 30.0f, size.height() / 30.0f);
    const int imageSize = x < 1.5f ? 0 : x < 2.0f ? 1 : x < 2.5f ? 2 : x < 3.0f ? 3 : x < 3.5f ? 4 : x < 4.0f ? 5 : 6;
    add_->setPixmap(QPixmap::fromImage(windowImage(WindowImage::TaskAdd, imageSize)));
    edit_->setPixmap(QPixmap::fromImage(windowImage(WindowImage::TaskEdit, imageSize)));
    delete_->setPixmap(QPixmap::fromImage(windowImage(WindowImage::TaskDelete, imageSize)));
}

void CDlg_RWFlow::setUpList()
{
    list_->setShowGrid(true);
    list_->SetHeaderHeightFactor(0.8f);
    list_->SetHeaderFontSize(static_cast<int>(14 * DpiScale), 0);
    list_->SetHeaderColors(225, 225, 225, 0);
    list_->SetRowHeight(static_cast<int>(19 * DpiScale));
    // Based on the minimum width, so the column widths are fixed once at construction and do not
    // follow later resizing.
    const int clientWidth = list_->minimumWidth() - 2 * list_->frameWidth();
    for (int c = 0; c < 8; ++c) {
        // Column 4 gets the client width minus its own listed width: a client width of 516 at
        // DpiScale 1 gives 516 - 80 = 436. std::max keeps at least 1 pixel.
        const int width = c == 4 ? clientWidth - static_cast<int>(kColumns[c].width * DpiScale)
                                 : static_cast<int>(kColumns[c].width * DpiScale);
        list_->InsertColumnEx(c, byLanguage(kColumns[c].zh, kColumns[c].en), 2, std::max(1, width), 3, 0);
    }
    list_->EnableCheckColumn(0);
    list_->SetButtonColumn(7);
    list_->SetListFont(static_cast<int>(12 * DpiScale), QStringLiteral("Segoe UI"));
    list_->SetSelectedTextColor(Qt::white);

    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, &CDlg_RWFlow::showContextMenu);
    connect(list_, &QAbstractItemView::doubleClicked, this, [this] { OnBnClickedEdit(); });
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { selectedRow_ = current.isValid() ? current.row() : -1; });
}

QString CDlg_RWFlow::startCaption() const
{
    return flowRunning_ ? byLanguage("停止", "Stop") : byLanguage("开始", "Start");
}

void CDlg_RWFlow::message(const QString& zh, const QString& en)
{
    ui::messageBox(this, bIsChinese.load() ? zh : en);
}

void CDlg_RWFlow::refreshList()
{
    // Rebuilding clears every tick in the list; the ticked flags in entries_ are not shown again.
    list_->GetCheckStates().clear();
    list_->DeleteAllItems();
    for (int i = 0; i < static_cast<int>(entries_.size()); ++i) {
        const TaskInfo& t = *entries_[static_cast<std::size_t>(i)].task;
        // The first column shows the row's position, counting from 0.
        list_->InsertItemEx(i, QString::number(i));
        list_->SetItemText(i, 1, QString::fromStdU16String(t.TaskDesc));
        list_->SetItemText(i, 2, QString::fromStdU16String(t.EndpDesc));
        list_->SetItemText(i, 3, QString::fromStdU16String(t.DataLen));
        // Tasks with direction 1 show a single space instead of data.
        list_->SetItemText(i, 4, t.direction == 0 ? dataPreview(t) : QStringLiteral(" "));
        list_->SetItemText(i, 5, QString::fromStdU16String(t.DelayTime));
        list_->SetItemText(i, 6, QString::fromStdU16String(t.RepeatTime));
    }
}

void CDlg_RWFlow::OnFlowState(std::int64_t state)
{
    // Only 0 (stopped) and 1 (running) are acted on; any other value is ignored.
    if (state != 0 && state != 1)
        return;
    flowRunning_ = state == 1;
    start_->setText(startCaption());
    // The loop box and the list stay disabled while a run is going, so ticks and loop mode cannot
    // change until it ends.
    loop_->setEnabled(!flowRunning_);
    list_->setEnabled(!flowRunning_);
    logToOutput(flowRunning_ ? u"流程收发处理线程开始执行" : u"流程收发处理线程停止执行");
    // Tasks refused at Start are logged here, after the run's own start report.
    tellTasksNotRun();
}

std::shared_ptr<TaskInfo> CDlg_RWFlow::runnable(const TaskInfo& task)
{
    // The endpoint is looked up by position in the device's current list, not by the stored text.
    const auto endpoint = taskEndpointAt(taskEndpoints(), task.EndpIndex);
    if (!endpoint) {
        // Told as the run tells the other tasks it does not run, in the run's one language.
        notRun_.push_back(formatString("{}，设备没有端点列表中的第 {} 项，任务未执行", task.TaskDesc,
                                       static_cast<int>(task.EndpIndex)));
        return nullptr;
    }
    // The run gets a remapped copy; the entry in the list keeps its own task unchanged.
    return std::make_shared<TaskInfo>(taskForEndpoint(task, *endpoint));
}

void CDlg_RWFlow::tellTasksNotRun()
{
    for (const std::u16string& text : notRun_)
        logToOutput(text);
    notRun_.clear();
}

void CDlg_RWFlow::OnBnClickedStartStop()
{
    // The queue is cleared and loop mode set even when this click turns out to be a stop.
    flow_->clearTasks();
    flow_->setLoopMode(loop_->isChecked());
    // The runner's own flag counts too: its start report is posted from the run task and may not
    // have reached this window yet, so a click right after a row's arrow stops that run. While the
    // window still shows a run whose end report is on its way, the click starts nothing either.
    if (flowRunning_ || flow_->isRunning()) {
        flow_->stop();
        return;
    }
    const auto& states = list_->GetCheckStates();
    bool anyTicked = false;
    int handed = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // Ticks are read back from the list into the entries; rows beyond the list's check states
        // count as unticked.
        entries_[i].ticked = i < states.size() && states[i] != 0;
        if (!entries_[i].ticked)
            continue;
        anyTicked = true;
        if (auto task = runnable(*entries_[i].task)) {
            flow_->addTask(std::move(task));
            ++handed;
        }
    }
    // The tasks not run are told after the run's start, as the run tells its own (OnFlowState);
    // without a run, at once.
    if (handed > 0 && flow_->execute())
        return;
    tellTasksNotRun();
    // The message appears only when no row was ticked; ticked rows that were all refused are only
    // logged.
    if (!anyTicked)
        message(QStringLiteral("请选择要发送的任务！"), QStringLiteral("Please select the task to send!"));
}

void CDlg_RWFlow::RunTaskRow(int row)
{
    // Rows outside the entries are ignored.
    if (row < 0 || row >= static_cast<int>(entries_.size()))
        return;
    // Loop mode is not set here, so it stays as the last Start left it.
    flow_->clearTasks();
    if (auto task = runnable(*entries_[static_cast<std::size_t>(row)].task)) {
        flow_->addTask(std::move(task));
        flow_->execute();
    } else {
        tellTasksNotRun();
    }
}

void CDlg_RWFlow::OnBnClickedAdd()
{
    CDlg_AddTask editor(TaskInfo{}, window());
    if (ui::runModal(editor) != QDialog::Accepted)
        return;
    // The new entry is appended unticked at the end.
    entries_.push_back(TaskEntry{0, false, editor.task()});
    refreshList();
}

int CDlg_RWFlow::singleSelection(const QString& noneZh, const QString& noneEn)
{
    const std::vector<int> rows = list_->selectedRows();
    if (rows.empty()) {
        message(noneZh, noneEn);
        return -1;
    }
    if (rows.size() > 1) {
        message(QStringLiteral("不支持多个条目"), QStringLiteral("Multiple entries are not supported"));
        return -1;
    }
    // A selected row beyond the entries gives -1 without a message.
    return rows.front() < static_cast<int>(entries_.size()) ? rows.front() : -1;
}

void CDlg_RWFlow::OnBnClickedEdit()
{
    const int row =
        singleSelection(QStringLiteral("请选择要编辑的条目"), QStringLiteral("Please select the entry to edit"));
    if (row < 0)
        return;
    CDlg_AddTask editor(*entries_[static_cast<std::size_t>(row)].task, window());
    if (ui::runModal(editor) != QDialog::Accepted)
        return;
    // Replaces the row's pointer, so a copy buffer that shares the old task keeps the old values.
    entries_[static_cast<std::size_t>(row)].task = editor.task();
    refreshList();
}

void CDlg_RWFlow::OnBnClickedDelete()
{
    const int row =
        singleSelection(QStringLiteral("请选择要删除的条目"), QStringLiteral("Please select the entry to be deleted"));
    if (row < 0)
        return;
    entries_.erase(entries_.begin() + row);
    refreshList();
}

void CDlg_RWFlow::OnCopyTask()
{
    const int row =
        singleSelection(QStringLiteral("请选择要复制的条目"), QStringLiteral("Please select the entry to be copied"));
    if (row < 0)
        return;
    copyBuffer_ = entries_[static_cast<std::size_t>(row)];
}

void CDlg_RWFlow::OnPasteTask()
{
    if (!copyBuffer_.task) {
        message(QStringLiteral("没有条目可以粘贴"), QStringLiteral("There are no entries to paste"));
        return;
    }
    // The pasted row shares its task object with the buffer; editing either row later replaces
    // only that row's pointer.
    entries_.push_back(copyBuffer_);
    refreshList();
}

void CDlg_RWFlow::OnImportFlow()
{
    const QString path = ui::fileDialogs().openFile(
        this, byLanguage("导入流程收发配置数据", "Import Flow Send and Receive Configuration Data"),
        QString::fromStdString(DataFolder().string()), fileFilter());
    if (path.isEmpty())
        return;
    const bool chinese = bIsChinese.load();
    // A file that cannot be loaded is read as an empty IniFile, and readFlowFile then reports
    // through its log.
    const auto ini = IniFile::load(std::filesystem::path(path.toStdString()));
    const FlowFileRead read = readFlowFile(ini ? *ini : IniFile(), chinese);
    for (const std::u16string& text : read.log)
        logToOutput(text);
    // An unmatched file leaves the current list untouched.
    if (!read.matched)
        return;
    // A task runs on the device's endpoint at its position, whatever the file's EndpDesc says: the
    // row shows that endpoint and its direction, as the task editor would have set them. A task
    // naming a position the device does not have keeps the file's text; it is refused at Start.
    const auto endpoints = taskEndpoints();
    entries_ = read.entries;
    for (TaskEntry& e : entries_) {
        if (const auto endpoint = taskEndpointAt(endpoints, e.task->EndpIndex))
            *e.task = taskForEndpoint(*e.task, *endpoint);
        else
            e.task->direction = 0;
    }
    refreshList();
}

void CDlg_RWFlow::OnExportFlow()
{
    const QString chosen = ui::fileDialogs().saveFile(
        this, byLanguage("导出流程收发配置数据", "Export Flow Send and Receive Configuration Data"),
        QString::fromStdString(DataFolder().string()), fileFilter(), false, QStringLiteral("INI"));
    if (chosen.isEmpty())
        return;
    // ".INI" goes behind any other extension too: the dialog asks nothing, the question is about
    // the file written.
    const std::filesystem::path path = flowFileExportPath(std::filesystem::path(chosen.toStdString()));
    if (!mayWriteSaveTarget(this, path.string()))
        return;
    const auto& states = list_->GetCheckStates();
    for (std::size_t i = 0; i < entries_.size(); ++i)
        entries_[i].ticked = i < states.size() && states[i] != 0;

    // The keys go into the file as it is: what the export does not write stays.
    FlowExportBase base = readFlowExportBase(path);
    // A refused target is reported, and nothing is written.
    if (base.refusal != SaveRefusal::None) {
        showSaveRefusal(this, path.string(), base.refusal);
        return;
    }
    if (!base.ok()) {
        message(
            QStringLiteral("流程收发配置文件无法读取：%1").arg(QString::fromStdString(base.error)),
            QStringLiteral("The flow configuration file cannot be read: %1").arg(QString::fromStdString(base.error)));
        return;
    }
    IniFile& ini = base.ini;
    writeFlowFile(ini, entries_);
    std::string error;
    // Only a failed save is reported; a successful export shows nothing.
    if (!ini.save(path, &error))
        message(
            QStringLiteral("流程收发配置文件保存失败：%1").arg(QString::fromStdString(error)),
            QStringLiteral("The flow configuration file could not be saved: %1").arg(QString::fromStdString(error)));
}

void CDlg_RWFlow::showContextMenu(const QPoint& pos)
{
    const QModelIndex hit = list_->indexAt(pos);
    // A right-click on empty space clears selectedRow_ to -1.
    selectedRow_ = hit.isValid() ? hit.row() : -1;
    static const struct {
        const char* name;
        const char* zh;
        const char* en;
    } kTexts[] = {
        {"menuAdd", "新增", "Add"},       {"menuEdit", "编辑", "Edit"},   {"menuDelete", "删除", "Delete"},
        {"menuCopy", "复制", "Copy"},     {"menuPaste", "粘贴", "Paste"}, {"menuImport", "导入", "Insert"},
        {"menuExport", "导出", "Export"},
    };
    for (const auto& t : kTexts) {
        if (QAction* a = menu_->findChild<QAction*>(QString::fromLatin1(t.name))) {
            a->setText(byLanguage(t.zh, t.en));
            // Each time the menu opens, every action is enabled, whatever the selection or copy
            // buffer.
            a->setEnabled(true);
        }
    }
    // pos is in the viewport's coordinates, so it is mapped from the viewport to place the menu.
    menu_->popup(list_->viewport()->mapToGlobal(pos));
}

bool CDlg_RWFlow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == add_)
            OnBnClickedAdd();
        else if (watched == edit_)
            OnBnClickedEdit();
        else if (watched == delete_)
            OnBnClickedDelete();
        else
            return QWidget::eventFilter(watched, event);
        // A release on one of the three labels is consumed here; left releases on other watched
        // objects go to the base class.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace valkyn
