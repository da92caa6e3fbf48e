#pragma once
// CDlg_AddTask: the modal editor of one flow task: the endpoint, a description, the data length,
// the bytes to write (a HexView over the editor's own byte vector), the pause after each
// execution, the repeat count and the stop-on-error switch. It changes only its own copy of the
// task; after OK the caller takes task().
#include <QDialog>
#include <QString>

#include <memory>
#include <vector>

#include "engine/transfer_records.h"
#include "windows/flow/task_endpoints.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace valkyn {

class HexView;

class CDlg_AddTask : public QDialog {
    Q_OBJECT
public:
    // The folder "Templates" beside the program.
    static QString defaultTemplatesFolder();

    CDlg_AddTask(const TaskInfo& task, QWidget* parent = nullptr,
                 const QString& templatesFolder = defaultTemplatesFolder());
    ~CDlg_AddTask() override;

    std::shared_ptr<TaskInfo> task() const { return task_; }
    const std::vector<std::uint8_t>& dataBytes() const { return data_; }

    QComboBox* endpointCombo() const { return endpoint_; }
    QLineEdit* descriptionEdit() const { return description_; }
    QLineEdit* dataLengthEdit() const { return dataLength_; }
    QLineEdit* pauseEdit() const { return pause_; }
    QLineEdit* repeatEdit() const { return repeat_; }
    QCheckBox* bufferModeBox() const { return bufferMode_; }
    QCheckBox* errorStopBox() const { return errorStop_; }
    HexView* hexView() const { return hex_; }

public slots:
    void OnEnKillfocusDataLength();
    void OnCbnSelchangeEndpoint();
    void OnBnClickedOk();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildLayout();
    void OnInitDialog(const QString& templatesFolder);
    void loadTemplates(const QString& folder);
    void handDataToView(bool editable);
    void resizeData(std::size_t n);
    QString selectedEntryText() const;

    std::shared_ptr<TaskInfo> task_;
    std::vector<std::uint8_t> data_;
    std::vector<TaskEndpoint> endpoints_;

    QComboBox* endpoint_ = nullptr;
    QCheckBox* bufferMode_ = nullptr;
    QLineEdit* description_ = nullptr;
    QLineEdit* dataLength_ = nullptr;
    HexView* hex_ = nullptr;
    QLineEdit* pause_ = nullptr;
    QLineEdit* repeat_ = nullptr;
    QCheckBox* errorStop_ = nullptr;
};

} // namespace valkyn
