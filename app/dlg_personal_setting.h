#pragma once
// The display page of the settings sheet: colours, font, the parts of a log-mode time stamp, and
// the keyword-highlight groups, edited as text (one line "RGB(r,g,b)=kw1|kw2" per group, drawn in
// the group's colour), with an add that puts a keyword onto the line of a chosen colour.
#include "settings/setting_info.h"

#include <QWidget>

#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QGroupBox;

namespace valkyn {

class ColorButton;

class CDlg_PersonalSetting : public QWidget {
    Q_OBJECT
public:
    explicit CDlg_PersonalSetting(QWidget* parent = nullptr);

    // The sheet copies the display block in before LoadValues and out after SaveValues; the groups
    // are made by SaveValues.
    PersonalSettingInfo record;
    std::vector<HighLightInfo> groups;

    // Controls from the record, the text from HighLightList.
    void LoadValues();
    void SaveValues();
    void InitTexts();

    // Reads the text into the groups: every line that is not blank gives a group, the last one
    // too; a malformed line and a hex keyword holding a 00 byte are left out and logged.
    void ParseHighLightText();
    void OnBnClickedAddKeyword();
    void OnBnClickedFont();

    ColorButton* backgroundButton() const { return background_; }
    ColorButton* sendStampButton() const { return sendStamp_; }
    ColorButton* receiveStampButton() const { return receiveStamp_; }
    ColorButton* sendDataButton() const { return sendData_; }
    ColorButton* receiveDataButton() const { return receiveData_; }
    ColorButton* keywordColorButton() const { return keywordColor_; }
    QLineEdit* fontEdit() const { return fontEdit_; }
    QCheckBox* dateBox() const { return date_; }
    QCheckBox* timeBox() const { return time_; }
    QCheckBox* millisecondsBox() const { return ms_; }
    QLineEdit* keywordEdit() const { return keyword_; }
    QLineEdit* hexKeywordEdit() const { return hexKeyword_; }
    QCheckBox* hexBox() const { return hex_; }
    QPushButton* addButton() const { return add_; }
    QTextEdit* highlightText() const { return text_; }

    // For tests: the font the chooser would give.
    void setChosenFont(const QString& name, int size);

private:
    void showFont();
    void appendLine(const QString& line, COLORREF colour);

    QString fontName_ = QStringLiteral("segoe UI");
    int fontSize_ = -14;
    COLORREF keywordColour_ = 0;

    QGroupBox* fontGroup_ = nullptr;
    QGroupBox* prefixGroup_ = nullptr;
    QGroupBox* keywordGroup_ = nullptr;
    QLabel* fontLabel_ = nullptr;
    QLabel* backgroundLabel_ = nullptr;
    QLabel* sendStampLabel_ = nullptr;
    QLabel* receiveStampLabel_ = nullptr;
    QLabel* sendDataLabel_ = nullptr;
    QLabel* receiveDataLabel_ = nullptr;
    QLabel* keywordLabel_ = nullptr;
    QLabel* colourLabel_ = nullptr;
    QLabel* settingLabel_ = nullptr;
    QLineEdit* fontEdit_ = nullptr;
    QPushButton* fontButton_ = nullptr;
    ColorButton* background_ = nullptr;
    ColorButton* sendStamp_ = nullptr;
    ColorButton* receiveStamp_ = nullptr;
    ColorButton* sendData_ = nullptr;
    ColorButton* receiveData_ = nullptr;
    QCheckBox* date_ = nullptr;
    QCheckBox* time_ = nullptr;
    QCheckBox* ms_ = nullptr;
    QLineEdit* keyword_ = nullptr;
    QLineEdit* hexKeyword_ = nullptr;
    QCheckBox* hex_ = nullptr;
    ColorButton* keywordColor_ = nullptr;
    QPushButton* add_ = nullptr;
    QTextEdit* text_ = nullptr;
};

} // namespace valkyn
