/*
 * Two modal dialogs that list the endpoints of the DevInfoModel singleton and pick debug
 * endpoints. Each dialog's fill walks every endpoint index of the model and skips indices that
 * have no endpoint. The single dialog keeps each model index as item data, while the multi dialog
 * keeps two vectors that run parallel to its OUT and IN combos. OnOK writes SelectedEndpoints and
 * DebugWindowKind, sets stored_ and accepts. installEndpointSelectionHooks puts both dialogs
 * behind dialogHooks, whose hooks return true only when a dialog was accepted with a stored
 * choice.
 */
#include "app/endpoint_select_dlg.h"

#include "app/app_state.h"
#include "app/dialog_hooks.h"
#include "engine/dev_info_model.h"
#include "engine/usb_endpoints.h"
#include "platform/ui/modal_runner.h"
#include "windows/debug_window.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace valkyn {

namespace {

const QString kCaption = QStringLiteral("选择需要调试的端点");

// Any direction other than kEndpointOut or kEndpointIn is shown as "OUT/IN".
QString directionText(int direction)
{
    if (direction == kEndpointOut)
        return QStringLiteral("OUT");
    if (direction == kEndpointIn)
        return QStringLiteral("IN");
    return QStringLiteral("OUT/IN");
}

QComboBox* makeCombo(QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    // With the minimum contents length of 24 characters, the combo keeps a usable width even while
    // it is empty.
    combo->setMinimumContentsLength(24);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    return combo;
}

// The stretch pushes OK to the right, and setDefault lets Enter press it, which runs OnOK.
QHBoxLayout* buttonRow(QPushButton* ok)
{
    ok->setDefault(true);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(ok);
    return row;
}

} // namespace

// A type outside EndpointTypeNames gives an empty name; for example number 2, type 99 and
// kEndpointIn give "EP: 2 -  - IN".
QString endpointItemText(int number, int type, int direction)
{
    const QString typeName = type >= 0 && type < static_cast<int>(EndpointTypeNames.size())
                                 ? QString::fromStdU16String(std::u16string(EndpointTypeNames[type]))
                                 : QString();
    return QStringLiteral("EP: %1 - %2 - %3").arg(number).arg(typeName, directionText(direction));
}

SingleEndpSelDlg::SingleEndpSelDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("SingleEndpSelDlg"));
    setWindowTitle(kCaption);
    auto* group = new QGroupBox(QStringLiteral("调试端点选择"), this);
    combo_ = makeCombo(group);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(combo_);
    ok_ = new QPushButton(QStringLiteral("确定"), this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(buttonRow(ok_));
    connect(ok_, &QPushButton::clicked, this, &SingleEndpSelDlg::OnOK);
    fill();
    combo_->setFocus();
}

void SingleEndpSelDlg::fill()
{
    combo_->clear();
    const DevInfoModel& model = DevInfoModel::instance();
    for (int i = 0; i < model.getEndpointCount(); ++i) {
        // Indices without an endpoint (pipes outside a composite device's function) are skipped.
        if (const auto e = model.getEndpoint(i))
            combo_->addItem(endpointItemText(e->number, e->type, e->direction), i);
    }
    // An empty list leaves no current item (-1), and OnOK then rejects.
    combo_->setCurrentIndex(combo_->count() > 0 ? 0 : -1);
}

void SingleEndpSelDlg::OnOK()
{
    const int current = combo_->currentIndex();
    bool ok = false;
    // The item data holds the model index, not the combo position, because skipped indices make
    // the two differ: with endpoints at indices 0 and 2 only, positions 0 and 1 carry 0 and 2.
    const int index = current >= 0 ? combo_->itemData(current).toInt(&ok) : -1;
    // Closing with Cancel here leaves SelectedEndpoints, DebugWindowKind and stored_ untouched.
    if (!ok) {
        reject();
        return;
    }
    // The previous selection is replaced by a one-element list.
    SelectedEndpoints = {index};
    DebugWindowKind = debugWindowKindOf(DevInfoModel::instance().getEndpoint(index));
    // stored_ is set before accept() so the hook, which reads stored() after runModal returns,
    // sees the choice.
    stored_ = true;
    accept();
}

MulEndpSelDlg::MulEndpSelDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("MulEndpSelDlg"));
    setWindowTitle(kCaption);
    auto* group = new QGroupBox(QStringLiteral("调试端点选择"), this);
    out_ = makeCombo(group);
    in_ = makeCombo(group);
    auto* grid = new QGridLayout(group);
    grid->addWidget(new QLabel(QStringLiteral("OUT :"), group), 0, 0);
    grid->addWidget(out_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("IN :"), group), 1, 0);
    grid->addWidget(in_, 1, 1);
    grid->setColumnStretch(1, 1);
    ok_ = new QPushButton(QStringLiteral("确定"), this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(buttonRow(ok_));
    connect(ok_, &QPushButton::clicked, this, &MulEndpSelDlg::OnOK);
    fill();
    // Focus starts on the IN combo.
    in_->setFocus();
}

void MulEndpSelDlg::fill()
{
    out_->clear();
    in_->clear();
    outMap_.clear();
    inMap_.clear();
    const DevInfoModel& model = DevInfoModel::instance();
    for (int i = 0; i < model.getEndpointCount(); ++i) {
        const auto e = model.getEndpoint(i);
        if (!e)
            continue;
        // Endpoints of any other direction, such as the "OUT/IN" ones, appear in neither combo.
        if (e->direction == kEndpointOut) {
            out_->addItem(endpointItemText(e->number, e->type, e->direction));
            // outMap_ and inMap_ grow in step with their combos, so a combo position indexes its
            // map directly.
            outMap_.push_back(i);
        } else if (e->direction == kEndpointIn) {
            in_->addItem(endpointItemText(e->number, e->type, e->direction));
            inMap_.push_back(i);
        }
    }
    out_->setCurrentIndex(out_->count() > 0 ? 0 : -1);
    in_->setCurrentIndex(in_->count() > 0 ? 0 : -1);
}

void MulEndpSelDlg::OnOK()
{
    const auto lookUp = [](const QComboBox* combo, const std::vector<int>& map) -> std::optional<int> {
        const int position = combo->currentIndex();
        // An empty combo reports position -1, which gives no value here.
        if (position < 0 || position >= static_cast<int>(map.size()))
            return std::nullopt;
        return map[static_cast<std::size_t>(position)];
    };
    const auto out = lookUp(out_, outMap_);
    const auto in = lookUp(in_, inMap_);
    // Both or nothing: a missing choice keeps the dialog open and the previous choice intact.
    if (!out || !in)
        return;
    // The order is fixed: the OUT index first, then the IN index.
    SelectedEndpoints = {*out, *in};
    DebugWindowKind = kDebugWindowMulti;
    stored_ = true;
    accept();
}

void installEndpointSelectionHooks()
{
    DialogHooks& hooks = dialogHooks();
    hooks.singleEndpointSelect = [](QWidget* parent) {
        SingleEndpSelDlg dialog(parent);
        // Both conditions are needed: the hook answers true only for an accepted dialog that also
        // stored a choice.
        return ui::runModal(dialog) == QDialog::Accepted && dialog.stored();
    };
    hooks.multiEndpointSelect = [](QWidget* parent) {
        MulEndpSelDlg dialog(parent);
        return ui::runModal(dialog) == QDialog::Accepted && dialog.stored();
    };
}

} // namespace valkyn
