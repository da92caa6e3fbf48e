/*
 * Builds the display page: a font chooser, five colour buttons, three time-stamp prefix boxes, and
 * a keyword-highlight editor whose plain text holds one line per colour group. LoadValues copies
 * record into the controls and writes each entry of HighLightList as a line drawn in its colour.
 * SaveValues copies the controls back into record and ends by parsing the text into groups. The
 * add command puts a checked keyword onto the line that already holds the chosen colour, or
 * appends a new line for it. Texts follow bIsChinese at the moment InitTexts or a message runs.
 */
#include "app/dlg_personal_setting.h"

#include "app/color_button.h"
#include "engine/app_folders.h"
#include "engine/log.h"
#include "platform/ui/dpi_scale.h"
#include "platform/ui/message_boxes.h"
#include "settings/highlight_text.h"
#include "windows/dialog_key_filter.h"

#include <QCheckBox>
#include <QFontDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>

namespace valkyn {
namespace {

// The language is read on each call, so texts built later follow a change of bIsChinese.
QString zhEn(const char* zh, const char* en)
{
    return QString::fromUtf8(bIsChinese.load() ? zh : en);
}

// Only the foreground is set, so the highlight lines keep the editor's font and background.
QTextCharFormat colourFormat(COLORREF colour)
{
    QTextCharFormat format;
    format.setForeground(ColorButton::toQColor(colour));
    return format;
}

} // namespace

CDlg_PersonalSetting::CDlg_PersonalSetting(QWidget* parent) : QWidget(parent)
{
    fontGroup_ = new QGroupBox(this);
    auto* fontGrid = new QGridLayout(fontGroup_);
    fontLabel_ = new QLabel(fontGroup_);
    fontEdit_ = new QLineEdit(fontGroup_);
    fontEdit_->setReadOnly(true);
    fontButton_ = new QPushButton(QStringLiteral("..."), fontGroup_);
    fontButton_->setMaximumWidth(40);
    auto* fontRow = new QHBoxLayout;
    fontRow->addWidget(fontEdit_, 1);
    fontRow->addWidget(fontButton_);
    fontGrid->addWidget(fontLabel_, 0, 0);
    fontGrid->addLayout(fontRow, 0, 1, 1, 3);
    // Places a label at the given column and its colour button in the next one, left-aligned so
    // the button keeps its own width; columns 1 and 3 take the stretch.
    auto colourRow = [&](int row, int column, QLabel*& label, ColorButton*& button) {
        label = new QLabel(fontGroup_);
        button = new ColorButton(fontGroup_);
        fontGrid->addWidget(label, row, column);
        fontGrid->addWidget(button, row, column + 1, Qt::AlignLeft);
    };
    colourRow(1, 0, backgroundLabel_, background_);
    colourRow(2, 0, sendStampLabel_, sendStamp_);
    colourRow(2, 2, receiveStampLabel_, receiveStamp_);
    colourRow(3, 0, sendDataLabel_, sendData_);
    colourRow(3, 2, receiveDataLabel_, receiveData_);
    fontGrid->setColumnStretch(1, 1);
    fontGrid->setColumnStretch(3, 1);

    prefixGroup_ = new QGroupBox(this);
    auto* prefixRow = new QHBoxLayout(prefixGroup_);
    date_ = new QCheckBox(prefixGroup_);
    time_ = new QCheckBox(prefixGroup_);
    ms_ = new QCheckBox(prefixGroup_);
    prefixRow->addWidget(date_);
    prefixRow->addWidget(time_);
    prefixRow->addWidget(ms_);
    prefixRow->addStretch(1);

    keywordGroup_ = new QGroupBox(this);
    auto* keywordLayout = new QVBoxLayout(keywordGroup_);
    auto* addRow = new QHBoxLayout;
    keywordLabel_ = new QLabel(keywordGroup_);
    keyword_ = new QLineEdit(keywordGroup_);
    hexKeyword_ = new QLineEdit(keywordGroup_);
    // Only hexadecimal digits can be typed, in any number including none; an empty entry is
    // refused at add time as Empty.
    hexKeyword_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9A-Fa-f]*")), hexKeyword_));
    // The text edit is shown first; the HEX box swaps the two.
    hexKeyword_->hide();
    hex_ = new QCheckBox(QStringLiteral("HEX"), keywordGroup_);
    colourLabel_ = new QLabel(keywordGroup_);
    keywordColor_ = new ColorButton(keywordGroup_);
    add_ = new QPushButton(keywordGroup_);
    addRow->addWidget(keywordLabel_);
    addRow->addWidget(keyword_, 1);
    addRow->addWidget(hexKeyword_, 1);
    addRow->addWidget(hex_);
    addRow->addWidget(colourLabel_);
    addRow->addWidget(keywordColor_);
    addRow->addWidget(add_);
    settingLabel_ = new QLabel(keywordGroup_);
    text_ = new QTextEdit(keywordGroup_);
    // Plain text only, so pasted formatting cannot enter; the colours come from appendLine, and
    // parsing reads toPlainText.
    text_->setAcceptRichText(false);
    // Without wrapping, each group stays on one visual line, matching one group per block.
    text_->setLineWrapMode(QTextEdit::NoWrap);
    keywordLayout->addLayout(addRow);
    keywordLayout->addWidget(settingLabel_);
    keywordLayout->addWidget(text_, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(fontGroup_);
    layout->addWidget(prefixGroup_);
    layout->addWidget(keywordGroup_, 1);

    // The labels get their language text before the page is first shown.
    InitTexts();
    connect(fontButton_, &QPushButton::clicked, this, &CDlg_PersonalSetting::OnBnClickedFont);
    connect(add_, &QPushButton::clicked, this, &CDlg_PersonalSetting::OnBnClickedAddKeyword);
    // The ticked box offers the hexadecimal edit in place of the text edit; the add reads the one
    // that is shown.
    connect(hex_, &QCheckBox::toggled, this, [this](bool on) {
        keyword_->setVisible(!on);
        hexKeyword_->setVisible(on);
        (on ? hexKeyword_ : keyword_)->setFocus();
    });
    // Escape is dropped anywhere on the page, Enter only in the keyword edits (the text takes it).
    new DialogKeyFilter(this, DialogKeyFilter::Mode::Drop, {Qt::Key_Escape});
    new DialogKeyFilter(keyword_, DialogKeyFilter::Mode::Drop);
    new DialogKeyFilter(hexKeyword_, DialogKeyFilter::Mode::Drop);
}

void CDlg_PersonalSetting::InitTexts()
{
    fontGroup_->setTitle(zhEn("字体和颜色设置", "Font and color settings"));
    fontLabel_->setText(zhEn("发送/接收区字体：", "Send/Recv Area Font:"));
    backgroundLabel_->setText(zhEn("发送/接收区背景颜色：", "Send/Recv Area Bk:"));
    sendStampLabel_->setText(zhEn("发送时间戳颜色：", "Send Timestamp Color:"));
    receiveStampLabel_->setText(zhEn("接收时间戳颜色：", "Recv Timestamp Color:"));
    sendDataLabel_->setText(zhEn("发送数据颜色：", "Send data color"));
    receiveDataLabel_->setText(zhEn("接收数据颜色：", "Rev data color"));
    prefixGroup_->setTitle(zhEn("日志模式前缀设置", "Log mode prefix setting"));
    date_->setText(zhEn("年-月-日", "YYYY-MM-DD"));
    time_->setText(zhEn("时：分：秒", "HH-MM-SS"));
    ms_->setText(zhEn("毫秒", "ms"));
    keywordGroup_->setTitle(zhEn("关键字高亮设置", "Keyword Highlight Setting"));
    keywordLabel_->setText(zhEn("关键字：", "Keyword:"));
    colourLabel_->setText(zhEn("高亮颜色：", "Color:"));
    add_->setText(zhEn("添加", "Add"));
    settingLabel_->setText(zhEn("高亮配置：", "Setting:"));
}

void CDlg_PersonalSetting::showFont()
{
    fontEdit_->setText(QStringLiteral("%1(%2)").arg(fontName_).arg(fontSize_));
}

void CDlg_PersonalSetting::setChosenFont(const QString& name, int size)
{
    fontName_ = name;
    fontSize_ = size;
    showFont();
}

void CDlg_PersonalSetting::appendLine(const QString& line, COLORREF colour)
{
    // The line takes the place of the text's last (empty) line; a new empty line follows it.
    QTextCursor cursor(text_->document());
    // Example: after one group the text is that line followed by an empty block; the cursor ends
    // in that empty block, so no block is inserted and the new line fills it. A non-empty last
    // block, as left by typing, gets a new block first.
    cursor.movePosition(QTextCursor::End);
    if (!cursor.block().text().isEmpty())
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.insertText(line, colourFormat(colour));
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
}

void CDlg_PersonalSetting::LoadValues()
{
    background_->setColor(record.BackgroundColor);
    sendStamp_->setColor(record.SendtimestampColor);
    receiveStamp_->setColor(record.RecvtimestampColor);
    // The receive-data button takes RevFontColor and the send-data button FontColor; SaveValues
    // writes them back the same way.
    receiveData_->setColor(record.RevFontColor);
    sendData_->setColor(record.FontColor);
    fontName_ = QString::fromStdU16String(record.Font);
    fontSize_ = record.FontSize;
    showFont();
    // Cleared before the groups are written, so a second load does not append to the first.
    text_->clear();
    date_->setChecked(record.TimeStampInfo.HaveDate);
    time_->setChecked(record.TimeStampInfo.HaveTime);
    ms_->setChecked(record.TimeStampInfo.HaveMS);
    // The text comes from the global HighLightList, not from record.
    for (const HighLightInfo& group : HighLightList)
        appendLine(QString::fromStdString(highlightLine(group)), group.HighLightColor);
}

void CDlg_PersonalSetting::OnBnClickedFont()
{
    QFont preset(QStringLiteral("segoe UI"));
    // The chooser opens at 14 pixels scaled by DpiScale and truncated, never below 1; at scale 1.5
    // that is 21 pixels.
    preset.setPixelSize(std::max(1, static_cast<int>(std::trunc(DpiScale * 14))));
    preset.setWeight(QFont::Normal);
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, preset, this);
    if (!ok)
        return;
    int pixels = chosen.pixelSize();
    // A font chosen by point size reports no pixel size, so it is converted at the page's vertical
    // DPI: 12 points at 96 DPI gives 16 pixels.
    if (pixels <= 0)
        pixels = static_cast<int>(std::lround(chosen.pointSizeF() * logicalDpiY() / 72.0));
    // The size is kept as the negative of the pixel height, as in the default of -14.
    setChosenFont(chosen.family(), -pixels);
}

void CDlg_PersonalSetting::SaveValues()
{
    record.BackgroundColor = background_->color();
    record.SendtimestampColor = sendStamp_->color();
    record.RecvtimestampColor = receiveStamp_->color();
    record.FontColor = sendData_->color();
    record.RevFontColor = receiveData_->color();
    record.Font = fontName_.toStdU16String();
    record.FontSize = fontSize_;
    record.TimeStampInfo.HaveDate = date_->isChecked();
    record.TimeStampInfo.HaveTime = time_->isChecked();
    record.TimeStampInfo.HaveMS = ms_->isChecked();
    // Parsing last means groups always reflects the text as saved, including edits typed by hand.
    ParseHighLightText();
}

void CDlg_PersonalSetting::ParseHighLightText()
{
    ParsedHighlightText parsed = parseHighlightText(text_->toPlainText().toStdString());
    // The old groups are replaced in whole, and become an empty list when no line is usable.
    groups = std::move(parsed.groups);
    const bool zh = bIsChinese.load();
    for (const SkippedHighlightLine& skipped : parsed.skipped) {
        // A skipped line with any other reason is logged as a hex keyword holding a 00 byte.
        if (skipped.reason == SkippedHighlightLine::Malformed)
            logToOutput(zh ? fmt::runtime("关键字高亮配置第 {} 行格式错误，已忽略：{}")
                           : fmt::runtime("Keyword highlight setting line {} is malformed and was skipped: {}"),
                        skipped.line, skipped.text);
        else
            logToOutput(
                zh ? fmt::runtime("关键字高亮配置第 {} 行的 HEX 关键字含有 00 字节，已忽略：{}")
                   : fmt::runtime(
                         "Keyword highlight setting line {}: a HEX keyword holding the byte 00 was skipped: {}"),
                skipped.line, skipped.text);
    }
}

void CDlg_PersonalSetting::OnBnClickedAddKeyword()
{
    const bool hex = hex_->isChecked();
    const QString typed = (hex ? hexKeyword_ : keyword_)->text();
    const COLORREF colour = keywordColor_->color();
    // The chosen colour is remembered before the checks, so a refused keyword still records it.
    keywordColour_ = colour;
    // The keyword is checked and brought to its stored form before any text changes; each refusal
    // below returns without editing.
    const NormalisedKeyword keyword = normaliseKeyword(typed.toStdString(), hex);
    // A keyword refused is a warning: nothing was added.
    const auto refuse = [this](const QString& why) {
        ui::messageBox(this, why, QStringLiteral("Valkyn"), ui::MsgIcon::Warning);
    };
    if (keyword.error == NormalisedKeyword::Empty) {
        refuse(zhEn("请输入关键字", "Please enter the keyword"));
        return;
    }
    if (keyword.error == NormalisedKeyword::ZeroByte) {
        refuse(zhEn("HEX 关键字不能包含 00 字节", "A HEX keyword cannot hold the byte 00"));
        return;
    }
    if (keyword.error == NormalisedKeyword::EndsInHexMarker) {
        refuse(zhEn("文本关键字不能以 (HEX) 结尾，否则会被读作 HEX 关键字",
                    "A text keyword cannot end in (HEX): it would be read back as a HEX keyword"));
        return;
    }
    const QString added = QString::fromStdString(keyword.text);
    // The index of the line found for the colour is taken as the block number in the editor, so
    // lines and blocks must count the same.
    const std::vector<std::string> lines = splitHighlightLines(text_->toPlainText().toStdString());
    if (const std::optional<std::size_t> line = lineForColour(lines, colour)) {
        QTextCursor cursor(text_->document()->findBlockByNumber(static_cast<int>(*line)));
        cursor.movePosition(QTextCursor::EndOfBlock);
        // Example: with red chosen and the keyword warn, the line RGB(255,0,0)=err becomes
        // RGB(255,0,0)=err|warn.
        cursor.insertText(QStringLiteral("|") + added);
        return;
    }
    // When no line has this colour, a new line of prefix and keyword is appended in that colour
    // and scrolled into view, and both edits are emptied.
    appendLine(QString::fromStdString(highlightPrefix(colour)) + added, colour);
    text_->moveCursor(QTextCursor::End);
    text_->ensureCursorVisible();
    keyword_->clear();
    hexKeyword_->clear();
}

} // namespace valkyn
