#pragma once
// CPerEdit: the large-data display of the debug windows. Every packet goes into the control's own
// capture files; the lines painted are read back through the display model, so the control shows
// far more than fits in memory. Text (GBK or UTF-8) or hexadecimal, log mode with time-stamp
// prefixes and direction markers or the received stream alone, keyword highlighting, mouse
// selection and copy, Ctrl+wheel zoom, and a disk guard that stops capturing when the disk runs
// short of space.
//
// Threads: AppendData runs on any thread and never touches a widget; everything else runs on the
// user-interface thread. DisplayMutex (process-wide) serialises appends, clears, layouts and every
// read of the model and the keyword list; painting copies what is visible under it and draws
// after releasing it.
#include "display/capture_set.h"
#include "display/display_model.h"
#include "display/fair_mutex.h"
#include "display/keyword_highlighter.h"
#include "display/widgets/per_edit_text.h"
#include "display/widgets/scroll_mapping.h"
#include "display/widgets/takes_tab_keys.h"
#include "engine/display_sink.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace valkyn {

// Held by every display control while it appends, clears, lays out, paints, selects or copies.
// Fair, so that a painting user-interface thread gets in between a consumer's appends.
extern FairMutex DisplayMutex;

// The font of a logical-font height (negative: character height in pixels), weight 400.
QFont makeDisplayFont(const QString& face, int height);
// A COLORREF (red in the lowest byte) as a QColor.
QColor colorFromRef(std::uint32_t colour);

class CPerEdit : public TakesTabKeys<QAbstractScrollArea>, public DisplaySink {
    Q_OBJECT
public:
    // Free bytes available on the disk that holds a folder; nothing when the query fails.
    using FreeSpaceFunction = std::function<std::optional<std::uint64_t>(const std::string& folder)>;
    // The free space at or below which capture stops.
    using StopLimitFunction = std::function<std::uint64_t()>;

    static constexpr int kRefreshIntervalMs = 200;
    static constexpr int kDiskGuardIntervalMs = 500;

    // Capture folder: "<directory>/<name>/", "./<name>/" without a directory, "<directory>/"
    // without a name, "./" without both. The directory is created when missing.
    CPerEdit(const QString& captureDirectory, const QString& captureName, QWidget* parent = nullptr);
    ~CPerEdit() override;

    // The piece and buffer limits of the capture files of controls made from now on (tests use
    // small pieces to see a capture split). User-interface thread.
    static void SetDefaultCaptureLimits(const mFileLimits& limits);

    // Any thread.
    void AppendData(const std::uint8_t* bytes, std::uint32_t length, bool received) override;

    void ClearData();
    void SetAutoScroll(bool on);
    void SetDisplayFont(const QFont& font);
    void SetTimestampFormat(bool date, bool time, bool milliseconds, bool com);
    void SetTextMode(bool text);
    void SetEncoding(int encoding);
    void SetLogMode(bool log);
    void SetBkColor(const QColor& colour);
    void SetDataColors(const QColor& sent, const QColor& received);
    void SetTimestampColors(const QColor& received, const QColor& sent);
    void SetHighlightKeywords(const std::vector<HighlightKeyword>& keywords);
    // The capture data pieces of one direction, in order, with every byte captured so far.
    void GetCaptureFiles(std::vector<std::string>& files, bool received);
    QStringList GetCaptureFiles(bool received);

    // The refresh timer's interval (200 ms; the OUT window uses 100 ms).
    void SetRefreshInterval(int ms);
    // The disk guard's inputs; by default the platform's free-space query on the capture folder
    // and the stop limit of the settings.
    void SetFreeSpaceFunction(FreeSpaceFunction function);
    void SetStopLimitFunction(StopLimitFunction function);
    // One disk-guard check now (the guard timer calls it every 500 ms).
    void CheckDiskSpace();
    // One refresh now (the refresh timer calls it).
    void Refresh();

    // Read-outs for windows and tests.
    bool AutoScroll() const { return autoScroll_.load(); }
    bool DiskFull() const { return diskFull_.load(); }
    std::uint64_t LineCount() const;
    std::uint64_t LastColumn() const;
    std::uint64_t ReceivedShown() const;
    std::uint64_t SentShown() const;
    std::uint64_t TopLine() const { return top_; }
    int VisibleLines() const { return visibleLines_; }
    int BytesPerRow() const;
    int LineHeight() const { return lineHeight_; }
    const std::string& CaptureFolder() const;
    QFont DisplayFont() const { return font_; }
    bool HasSelection() const;
    // Selects from one place to another (line, column) as the mouse would.
    void SetSelection(const TextPos& from, const TextPos& to);
    // The text that copying the selection gives (what Copy puts on the clipboard).
    QString SelectionText();
    // The capture set, for benchmarks that fill a capture without laying out every packet;
    // use under DisplayMutex and call RelayoutToEnd afterwards.
    CaptureSet& Captures() { return *captures_; }
    void RelayoutToEnd();

public slots:
    void Copy();
    void Cut() { Copy(); }
    void Clear(); // collapses the selection to its start

signals:
    // The user dragged the scroll thumb: box 0 is the automatic-scrolling box, checked when the
    // thumb reached the end. The parent window sets its box and applies it as if clicked.
    void setCheckRequested(int box, bool checked);
    // The disk is at or below the stop limit: the parent window ticks its stop-display box.
    void stopDisplayRequested();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void contextMenuEvent(QContextMenuEvent*) override {}
    void scrollContentsBy(int dx, int dy) override;

public:
    // A line as painting shows it: direction, prefix text, bytes and keyword spans (byte columns,
    // inclusive). Copied under DisplayMutex.
    struct ShownLine {
        std::uint64_t line = 0;
        bool rx = true;
        std::optional<std::string> prefix;
        std::vector<std::uint8_t> bytes;
        struct Span {
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            QColor colour;
        };
        std::vector<Span> keywords;
    };
    // The lines painting would show from first to last (within the line count).
    std::vector<ShownLine> ShownLines(std::uint64_t first, std::uint64_t last);
    const KeywordHighlighter& Highlighter() const { return highlighter_; }

private:
    using PaintLine = ShownLine;
    class Measurer;

    bool hexRowsLocked() const { return !textMode_ && !logMode_; }
    int wrapWidth() const;
    void recomputeLinesLocked();
    void layoutAroundTopLocked();
    void layoutAroundTop();
    void modeChanged();
    void recomputeMetrics();
    void updateScrollBar();
    void setTop(std::uint64_t line);
    std::uint64_t maxTop() const;
    void scrollToBottom();
    void onScrollAction(int action);
    void onSliderMoved(int value);
    void zoom(bool larger);
    std::optional<TextPos> hitTestLocked(const QPoint& p);
    CharCarry carryIntoLocked(std::uint64_t line);
    std::vector<ShownChar> shownLocked(std::uint64_t line, const std::uint8_t* bytes, std::size_t length,
                                       CharCarry& carry);
    int dataX(bool prefixLine) const;
    std::string selectedBytesLocked(bool& capped, bool& hex);
    void collectPaintLinesLocked(std::uint64_t first, std::uint64_t last, std::vector<PaintLine>& out);

    // Capture and model; the model keeps references to the other two.
    std::unique_ptr<CaptureSet> captures_;
    KeywordHighlighter highlighter_;
    DisplayModel model_;

    // Guarded by DisplayMutex.
    std::uint64_t rxShown_ = 0;
    std::uint64_t txShown_ = 0;
    // Written under DisplayMutex; LineCount() reads it without the lock (see there).
    std::atomic<std::uint64_t> lineCount_{0};
    std::uint64_t lastColumn_ = 0;
    TextPos caret_;
    std::optional<TextPos> selStart_;
    TextPos selEnd_;
    bool textMode_ = true;
    bool logMode_ = true;
    int encoding_ = 0;
    int bytesPerRow_ = 16;
    std::vector<std::vector<std::uint8_t>> keywords_; // bytes of each keyword, for the hex rows
    std::vector<QColor> keywordColours_;

    // Shared with AppendData without the mutex.
    std::atomic<bool> autoScroll_{true};
    std::atomic<bool> scrollPending_{false};
    std::atomic<bool> diskFull_{false};
    // Until the control has a size, lines break only at line ends and the line cap; the first
    // resize lays them out at the real width.
    static constexpr int kUnsizedWrapWidth = INT_MAX;
    std::atomic<int> wrapWidth_{kUnsizedWrapWidth};

    // User-interface thread only.
    std::uint64_t top_ = 0;
    ScrollMapping mapping_;
    bool syncing_ = false;
    int visibleLines_ = 1;
    int lineHeight_ = 16;
    int charWidth_ = 8;
    int blankWidth_ = 8;
    double hexCellWidth_ = 24;
    // Drawn widths of the font (fractional advances), guarded by DisplayMutex: hit testing,
    // selection and painting place characters by them.
    double tabWidth_ = 128;
    std::array<double, 256> drawWidths_{};
    bool metricsDirty_ = true;
    double dpiScale_ = 1.0;
    QFont font_;
    QColor background_{228, 236, 255};
    QColor sentColour_{47, 114, 5};
    QColor receivedColour_{0, 0, 0};
    QColor rxPrefixColour_{81, 76, 243};
    QColor txPrefixColour_{81, 76, 243};
    bool pressed_ = false;
    bool dragging_ = false;
    QPoint pressPos_;
    std::optional<TextPos> pressAt_;
    QTimer refresh_;
    QTimer diskGuard_;
    FreeSpaceFunction freeSpace_;
    StopLimitFunction stopLimit_;
};

} // namespace valkyn
