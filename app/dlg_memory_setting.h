#pragma once
// The storage page of the settings sheet: the capture directory, its free space, and the share of
// that free space below which capture stops (the stop limit).
#include "settings/setting_info.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

namespace valkyn {

class CDlg_MemorySetting : public QWidget {
    Q_OBJECT
public:
    explicit CDlg_MemorySetting(QWidget* parent = nullptr);

    // The sheet copies the storage block in before LoadValues and out after SaveValues.
    MemorySettingInfo record;

    void LoadValues();
    void InitTexts();
    // Directory (TempFolder when the edit is empty), percentage and the stop limit measured from
    // the free bytes. A directory that cannot be created or written gets a message and false; the
    // record then keeps its directory.
    bool SaveValues();

    // "%d B", "%d KB", "%d MB" or "%.2f GB" of a byte count.
    static QString sizeText(std::uint64_t bytes);
    // The stop-limit label for a limit in bytes.
    static QString stopLimitText(std::uint64_t limit, bool chinese);
    // Whether captures can be kept in the folder: it exists or can be made, and may be written.
    static bool usableDirectory(const std::filesystem::path& folder);

    double freeBytes() const { return freeBytes_; }
    QLineEdit* directoryEdit() const { return directory_; }
    QPushButton* browseButton() const { return browse_; }
    QSlider* slider() const { return slider_; }
    QLabel* freeSpaceLabel() const { return freeSpace_; }
    QLabel* stopLimitLabel() const { return stopLimit_; }
    QLabel* percentLabel() const { return percent_; }

private:
    void OnBnClickedBrowse();
    void onSliderMoved(int position);
    // Measures the free space of a folder: on success the bytes are kept and shown, else the label
    // is emptied and the bytes stay.
    void measureFreeSpace(const QString& folder);
    std::uint64_t limitFor(int position) const;
    void badDirectory(const QString& folder);

    double freeBytes_ = 0;
    int position_ = 0;
    QLabel* directoryLabel_ = nullptr;
    QLineEdit* directory_ = nullptr;
    QPushButton* browse_ = nullptr;
    QLabel* freeLabel_ = nullptr;
    QLabel* freeSpace_ = nullptr;
    QLabel* stopLimit_ = nullptr;
    QSlider* slider_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* note_ = nullptr;
};

} // namespace valkyn
