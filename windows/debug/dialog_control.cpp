/*
 * Builds and sends one control transfer from the setup packet held in setup_ and the bytes of the
 * data-phase editor. Every field handler changes setup_ first and then calls RefreshSetupViews,
 * which rewrites the lists, the seven byte edits, the packet text and the data-phase editor from
 * that record, so setup_ is the single source that all views follow. OnBnClickedSend packs a
 * header, the eight setup bytes and wLength data bytes into one block for KX790DriverCommand. It
 * then logs what went out and, for an IN request, loads the returned bytes into the data phase and
 * sets wLength to their count.
 */
#include "windows/debug/dialog_control.h"

#include "display/widgets/apply_display_settings.h"
#include "display/widgets/hex_edit.h"
#include "display/widgets/per_edit.h"
#include "engine/dev_info_model.h"
#include "engine/log.h"
#include "engine/text_utils.h"
#include "engine/time_utils.h"
#include "platform/sys/last_error.h"
#include "platform/ui/message_boxes.h"
#include "platform/usb/kx790.h"
#include "settings/setting_info.h"
#include "windows/dialog_key_filter.h"
#include "windows/widget_helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <cstring>

namespace valkyn {

namespace {

constexpr std::size_t kHeaderSize = 8; // function and length
constexpr std::size_t kSetupSize = 8;

// Combo box owned by parent, filled with items in order, so item index equals list position.
QComboBox* makeList(QWidget* parent, const QStringList& items)
{
    auto* list = new QComboBox(parent);
    list->addItems(items);
    return list;
}

// Writes v little-endian into four bytes starting at at; the caller must have sized block to hold
// at + 4. Example: 0x12345678 becomes 78 56 34 12.
void putU32(std::vector<std::uint8_t>& block, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        block[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

CDialogControl::CDialogControl(QWidget* parent, const DebugWindowArgs& args) : DebugWindow(parent)
{
    setObjectName(QStringLiteral("CDialogControl"));

    // The data area: the display with its boxes and clear button.
    auto* dataGroup = new QGroupBox(QStringLiteral("数据区"), this);
    display_ = new CPerEdit(args.bufferDirectory, args.captureFolderName, dataGroup);
    autoScroll_ = new QCheckBox(QStringLiteral("自动滚屏"), dataGroup);
    stopBox_ = new QCheckBox(QStringLiteral("停止显示"), dataGroup);
    clearDisplay_ = new QPushButton(QStringLiteral("清空"), dataGroup);
    auto* dataBoxes = new QHBoxLayout;
    dataBoxes->addStretch(1);
    dataBoxes->addWidget(autoScroll_);
    dataBoxes->addWidget(stopBox_);
    dataBoxes->addWidget(clearDisplay_);
    auto* dataLayout = new QVBoxLayout(dataGroup);
    dataLayout->addWidget(display_, 1);
    dataLayout->addLayout(dataBoxes);
    display_->setMinimumHeight(120);

    // The send area: setup phase at the left, data phase at the right.
    auto* sendGroup = new QGroupBox(QStringLiteral("发送区"), this);
    auto* setupGroup = new QGroupBox(QStringLiteral("Setup Phase"), sendGroup);
    QStringList names;
    // List order follows quickCommands(), so a list index is also an index into that table, as
    // OnQuickCommand relies on.
    for (const QuickCommand& c : quickCommands())
        names << QString::fromUtf8(c.name);
    quick_ = makeList(setupGroup, names);
    direction_ = makeList(setupGroup, {QStringLiteral("Data In"), QStringLiteral("Data Out")});
    type_ = makeList(setupGroup, {QStringLiteral("Standard"), QStringLiteral("Class"), QStringLiteral("Vendor"),
                                  QStringLiteral("Reserved")});
    recipient_ = makeList(setupGroup, {QStringLiteral("Device"), QStringLiteral("Inteface"), QStringLiteral("Endpoint"),
                                       QStringLiteral("Other"), QStringLiteral("Vendor")});
    auto* setupGrid = new QGridLayout(setupGroup);
    setupGrid->addWidget(new QLabel(QStringLiteral("Quick Commands"), setupGroup), 0, 0);
    setupGrid->addWidget(quick_, 0, 1, 1, 7);
    setupGrid->addWidget(new QLabel(QStringLiteral("Direction"), setupGroup), 1, 0);
    setupGrid->addWidget(direction_, 1, 1, 1, 7);
    setupGrid->addWidget(new QLabel(QStringLiteral("Type"), setupGroup), 2, 0);
    setupGrid->addWidget(type_, 2, 1, 1, 7);
    setupGrid->addWidget(new QLabel(QStringLiteral("Recipient"), setupGroup), 3, 0);
    setupGrid->addWidget(recipient_, 3, 1, 1, 7);
    // The seven byte edits under their field names, each with its byte index.
    const std::array<const char*, 4> fields = {"bRequest", "wValue", "wIndex", "wLength"};
    const int editWidth = fontMetrics().horizontalAdvance(QStringLiteral("0000"));
    int column = 1;
    // Trace of column: starts at 1; bRequest takes 1 and leaves 2; wValue takes 2-3, wIndex 4-5,
    // wLength 6-7, ending at 8, which matches the seven edits in columns 1 to 7.
    for (std::size_t f = 0; f < fields.size(); ++f) {
        const int span = f == 0 ? 1 : 2;
        auto* label = new QLabel(QString::fromUtf8(fields[f]), setupGroup);
        label->setAlignment(Qt::AlignCenter);
        setupGrid->addWidget(label, 4, column, 1, span);
        column += span;
    }
    setupGrid->addWidget(new QLabel(QStringLiteral("Byte"), setupGroup), 5, 0);
    for (int i = 0; i < 7; ++i) {
        auto* index = new QLabel(QString::number(i + 1), setupGroup);
        index->setAlignment(Qt::AlignCenter);
        setupGrid->addWidget(index, 5, i + 1);
        auto* edit = new QLineEdit(setupGroup);
        // Each byte edit accepts at most two hex digits, so its value always fits one byte.
        restrictEdit(edit, QStringLiteral("0-9a-fA-F"), 2);
        edit->setAlignment(Qt::AlignCenter);
        edit->setMinimumWidth(editWidth);
        bytes_[static_cast<std::size_t>(i)] = edit;
        setupGrid->addWidget(edit, 6, i + 1);
        // A byte is committed when its edit loses focus; the lambda adds one because edits are
        // stored from 0 but handlers number bytes 1 to 7.
        onFocusOut(edit, [this, i] { OnByteEdit(i + 1); });
    }
    setupGrid->addWidget(new QLabel(QStringLiteral("Setup Packet"), setupGroup), 7, 0);
    setupEdit_ = new QLineEdit(setupGroup);
    // Spaces are allowed so the packet can be typed as spaced byte pairs; NormalizeSetupText
    // decides what is accepted.
    restrictEdit(setupEdit_, QStringLiteral(" 0-9a-fA-F"), 24);
    setupEdit_->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("00 00 00 00 00 00 00 00 00")));
    setupGrid->addWidget(setupEdit_, 7, 1, 1, 7);
    setupGrid->setRowStretch(8, 1);
    onFocusOut(setupEdit_, [this] { OnSetupTextFocusOut(); });

    auto* phaseGroup = new QGroupBox(QStringLiteral("Data Phase"), sendGroup);
    data_ = new CHexEdit(phaseGroup);
    // The data phase is read from its first byte: a new one opens at row 0.
    data_->SetFollowEnd(false);
    clearData_ = new QPushButton(QStringLiteral("清空"), phaseGroup);
    clearData_->setObjectName(QStringLiteral("clearDataButton"));
    send_ = new QPushButton(QStringLiteral("发送"), phaseGroup);
    auto* phaseButtons = new QHBoxLayout;
    phaseButtons->addStretch(1);
    phaseButtons->addWidget(clearData_);
    phaseButtons->addWidget(send_);
    auto* phaseLayout = new QVBoxLayout(phaseGroup);
    phaseLayout->addWidget(data_, 1);
    phaseLayout->addLayout(phaseButtons);
    // Every column of the data phase shows at the least size; the room the window gains goes to
    // the data phase, the setup fields keep theirs.
    data_->setMinimumSize(data_->widthForAllColumns(), 120);
    setupGroup->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);

    auto* sendLayout = new QHBoxLayout(sendGroup);
    sendLayout->addWidget(setupGroup);
    sendLayout->addWidget(phaseGroup, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(dataGroup, 1);
    layout->addWidget(sendGroup);

    connect(autoScroll_, &QCheckBox::clicked, this, [this](bool on) { display_->SetAutoScroll(on); });
    connect(stopBox_, &QCheckBox::clicked, this, [this](bool on) { stop_ = on; });
    connect(clearDisplay_, &QPushButton::clicked, this, [this] { display_->ClearData(); });
    connect(quick_, &QComboBox::activated, this, &CDialogControl::OnQuickCommand);
    connect(direction_, &QComboBox::activated, this, &CDialogControl::OnDirection);
    connect(type_, &QComboBox::activated, this, &CDialogControl::OnType);
    connect(recipient_, &QComboBox::activated, this, &CDialogControl::OnRecipient);
    connect(clearData_, &QPushButton::clicked, this, &CDialogControl::OnClearDataPhase);
    connect(send_, &QPushButton::clicked, this, &CDialogControl::OnBnClickedSend);
    new DialogKeyFilter(this, DialogKeyFilter::Mode::AsTab);

    // The display shows the log lines as plain text; the default command and 255 zero bytes.
    display_->SetLogMode(false);
    display_->SetTextMode(true);
    autoScroll_->setChecked(true);
    quick_->setCurrentIndex(0);
    // The record starts as quick command 0, matching the list's current index set just above.
    setup_ = quickCommands()[0].setup;
    RefreshSetupViews();
    // Loaded after RefreshSetupViews, so these 255 zero bytes replace what the refresh put in the
    // editor.
    const std::vector<std::uint8_t> zeros(255, 0);
    data_->SetData(zeros.data(), static_cast<int>(zeros.size()), -1);
    data_->viewport()->repaint();
    // Kept for initialClientSize, so the window opens at the size the layout needs.
    clientSize_ = layout->minimumSize();
    ApplyDisplaySettings();
}

CDialogControl::~CDialogControl() = default;

void CDialogControl::ApplyDisplaySettings()
{
    DisplaySettingsTargets targets;
    targets.display = display_;
    // The hex editor is given as a target too, so display settings reach the data phase as well as
    // the log display.
    targets.passTimestamp = false;
    targets.hexEditor = data_;
    valkyn::ApplyDisplaySettings(targets);
}

std::vector<std::uint8_t> CDialogControl::editorBytes() const
{
    // The first call with no buffer is used for the editor's byte count; a negative answer is
    // treated as empty, and the second call is made only when there are bytes to copy.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max(0, data_->GetData(nullptr, 0))));
    if (!bytes.empty())
        data_->GetData(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

void CDialogControl::RefreshSetupViews()
{
    const QString text = QString::fromStdString(FormatSetupPacket(setup_));
    {
        // Blockers keep setCurrentIndex from firing handlers that would change setup_ again while
        // it is being shown.
        const QSignalBlocker b1(direction_), b2(type_), b3(recipient_);
        direction_->setCurrentIndex(setup_.isIn() ? 0 : 1);
        type_->setCurrentIndex(setup_.type());
        // Recipient values 0 to 3 select their own entry; any other value selects the last entry,
        // which OnRecipient maps to 0x1F.
        recipient_->setCurrentIndex(setup_.recipient() <= 3 ? setup_.recipient() : 4);
    }
    const auto b = setup_.bytes();
    for (std::size_t i = 0; i < bytes_.size(); ++i)
        bytes_[i]->setText(QString::fromStdString(fmt::format("{:02X}", b[i + 1])));
    setupEdit_->setText(text);
    // The data phase holds exactly wLength bytes: what the editor has over its start, zeros after.
    dataPhase_.assign(setup_.wLength, 0);
    if (setup_.wLength > 0)
        data_->GetData(dataPhase_.data(), setup_.wLength);
    data_->SetData(dataPhase_.data(), static_cast<int>(dataPhase_.size()), 0);
}

void CDialogControl::OnQuickCommand(int item)
{
    // Ignores an index outside the command table, such as -1 from an empty selection.
    if (item < 0 || item >= static_cast<int>(quickCommands().size()))
        return;
    setup_ = quickCommands()[static_cast<std::size_t>(item)].setup;
    RefreshSetupViews();
}

void CDialogControl::OnDirection(int item)
{
    // Item 0 is "Data In": bit 7 set means device to host; any other item clears it.
    if (item == 0)
        setup_.bmRequestType |= 0x80;
    else
        setup_.bmRequestType &= 0x7F;
    RefreshSetupViews();
}

void CDialogControl::OnType(int item)
{
    // Type goes into bits 5 and 6; items 0 to 2 map to themselves, any other to 3. Example: item 1
    // on 0x80 gives (0x80 & ~0x60) | 0x20 = 0xA0.
    const int bits = item >= 0 && item <= 2 ? item : 3;
    setup_.bmRequestType = static_cast<std::uint8_t>((setup_.bmRequestType & ~0x60) | (bits << 5));
    RefreshSetupViews();
}

void CDialogControl::OnRecipient(int item)
{
    // Recipient goes into the low five bits; items 0 to 3 map to themselves and any other to 0x1F.
    // Example: item 4 on 0x80 gives 0x9F.
    const int bits = item >= 0 && item <= 3 ? item : 0x1F;
    setup_.bmRequestType = static_cast<std::uint8_t>((setup_.bmRequestType & ~0x1F) | bits);
    RefreshSetupViews();
}

void CDialogControl::OnByteEdit(int byteIndex)
{
    // Only bytes 1 to 7 can be edited here; byte 0 is set only through the lists, the quick
    // command or the packet text.
    if (byteIndex < 1 || byteIndex > 7)
        return;
    bool ok = false;
    // Empty or unparsable text counts as 0; the value is masked to one byte before it is stored.
    const int value = byteEdit(byteIndex)->text().toInt(&ok, 16);
    auto b = setup_.bytes();
    b[static_cast<std::size_t>(byteIndex)] = static_cast<std::uint8_t>(ok ? value & 0xFF : 0);
    // The packet is rebuilt from its bytes, so editing byte 6 or 7 changes wLength and the refresh
    // resizes the data phase.
    setup_ = usb::SetupPacket::fromBytes(b.data());
    RefreshSetupViews();
}

void CDialogControl::OnSetupTextFocusOut()
{
    const auto normalised = NormalizeSetupText(setupEdit_->text().toStdString());
    // On rejected text a message is shown and the edit keeps what was typed, with setup_
    // unchanged.
    if (!normalised) {
        ui::messageBox(this, QStringLiteral("Setup Packet 长度为 8 字节，请输入合理的数据"));
        return;
    }
    setupEdit_->setText(QString::fromStdString(*normalised));
    // The normalised text is shown even if parsing then fails; setup_ and the other views change
    // only on a successful parse.
    if (const auto parsed = ParseSetupPacket(*normalised)) {
        setup_ = *parsed;
        RefreshSetupViews();
    }
}

void CDialogControl::OnClearDataPhase()
{
    // As typing 00 into both wLength edits: the record and every view follow.
    setup_.wLength = 0;
    RefreshSetupViews();
}

void CDialogControl::AppendLog(const std::string& text)
{
    // While display is stopped, lines are dropped, not queued.
    if (stop_)
        return;
    const LocalTime t = localNow();
    // Each line starts with local time as HH:MM:SS:mmm followed by ">> ".
    std::string line = fmt::format("{:02}:{:02}:{:02}:{:03}>> ", t.hour, t.minute, t.second, t.millisecond);
    // With Encode set to 1 the text goes in as given; otherwise it goes through utf8ToGbk first.
    line += AppSettings.BaseSetting.Encode == 1 ? text : utf8ToGbk(text);
    line += '\n';
    display_->AppendData(reinterpret_cast<const std::uint8_t*>(line.data()), static_cast<std::uint32_t>(line.size()),
                         true);
}

void CDialogControl::setDataPhase(const std::uint8_t* bytes, std::size_t count)
{
    // Replaces the editor's bytes only; dataPhase_ and wLength are updated when the caller runs
    // RefreshSetupViews.
    data_->SetData(bytes, static_cast<int>(count), 0);
}

void CDialogControl::OnBnClickedSend()
{
    const KX790_HANDLE handle = DevInfoModel::instance().getHandle();
    if (handle == usb::kInvalidHandle) {
        ui::messageBox(this, QStringLiteral("设备句柄无效，请确保设备工作正常。"));
        return;
    }
    const std::uint16_t wLength = setup_.wLength;
    // Block layout: 8 header bytes, 8 setup bytes, then wLength data bytes, all zeroed first.
    // Example: wLength 18 gives 34 bytes.
    std::vector<std::uint8_t> block(kHeaderSize + kSetupSize + wLength, 0);
    putU32(block, 0, usb::kCmdControlTransfer);
    // The length field counts the setup bytes plus the data; for wLength 18 it is 26.
    putU32(block, 4, static_cast<std::uint32_t>(wLength) + 8);
    const auto setupBytes = setup_.bytes();
    std::memcpy(block.data() + kHeaderSize, setupBytes.data(), kSetupSize);
    if (wLength > 0)
        data_->GetData(block.data() + kHeaderSize + kSetupSize, wLength);

    AppendLog("Setup Packet: " + FormatSetupPacket(setup_) + "  =>  " + DescribeStandardRequest(setup_));
    const bool in = setup_.isIn();
    // Outgoing data is logged only for a host-to-device request that has a data phase.
    if (!in && wLength > 0)
        AppendLog(fmt::format("Out Data ({} Bytes): ", wLength) +
                  FormatHexBytes(block.data() + kHeaderSize + kSetupSize, wLength));

    // The driver writes its reply into the same block; its return value is used as the reply's
    // byte count, and 0 as failure.
    const std::uint32_t count = KX790DriverCommand(handle, block.data());
    if (count == 0) {
        const std::string text = "控制传输操作失败，\n" + systemErrorSuffix(sys::lastError());
        ui::messageBox(this, QString::fromStdString(text), QStringLiteral("Valkyn"), ui::MsgIcon::Warning);
        AppendLog("发送失败");
        return;
    }
    // A reply shorter than its 8-byte header carries no data and ends the send without a log line.
    if (count < 8)
        return;
    // What came back stands at offset 8, over the setup bytes; never more than the block holds.
    const std::size_t n = std::min<std::size_t>(count - 8, block.size() - kHeaderSize);
    if (!in) {
        // A host-to-device request returns what went out: it is reported as sent, and the data
        // phase stays as the user made it.
        AppendLog(fmt::format("Out Data Sent ({} Bytes)", n));
        return;
    }
    setDataPhase(block.data() + kHeaderSize, n);
    // wLength follows the returned count, so the refresh keeps exactly the n bytes just placed in
    // the editor.
    setup_.wLength = static_cast<std::uint16_t>(n & 0xFFFF);
    RefreshSetupViews();
    AppendLog(fmt::format("In Data ({} Bytes): ", n) + FormatHexBytes(block.data() + kHeaderSize, n));
}

} // namespace valkyn
