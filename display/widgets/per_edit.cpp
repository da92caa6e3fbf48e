/*
 * Shows a live byte capture in a scrolling, selectable view. An engine thread feeds packets
 * through AppendData, which stores them in a CaptureSet and lays them out in a DisplayModel under
 * the shared DisplayMutex; the user-interface thread paints, scrolls, hit-tests and copies by
 * reading the same state under that mutex. A refresh timer carries out pending scrolls to the
 * bottom and repaints, and a disk guard timer stops the display when free space falls to the stop
 * limit. Lines are shown as decoded text (with a carry across line ends), as hex per model line,
 * or as fixed-width hex rows over the received bytes. Font metrics are recomputed lazily at paint
 * and resize, and the wrap width and bytes per row come from them.
 */
#include "display/widgets/per_edit.h"

#include "display/widgets/hex_edit_core.h"
#include "engine/log.h"
#include "engine/text_utils.h"
#include "platform/sys/disk_space.h"
#include "settings/setting_info.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace valkyn {

// Guards the capture set, the display model, the highlighter and the line, selection and caret
// fields of every CPerEdit. Engine appends and user-interface reads both take it, so no reader
// sees a line count without the data behind it.
FairMutex DisplayMutex;

namespace {

// Sizes are negative pixel heights (makeDisplayFont takes the magnitude), so a larger zoom is a
// more negative number; zoom clamps the settings' size to this range, e.g. -28 stays -28 on a
// further zoom in.
constexpr int kMinFontSize = -28; // the largest zoom
constexpr int kMaxFontSize = -1;  // the smallest zoom

// Builds the capture folder path, always ending in '/': ("logs", "port") gives "logs/port/", ("",
// "port") gives "./port/", ("logs", "") gives "logs/", and two empty strings give "./". Only the
// directory part is created here, not the name's subfolder.
std::string captureFolderFor(const QString& directory, const QString& name)
{
    if (!directory.isEmpty() && !QDir(directory).exists())
        QDir().mkpath(directory); // a failure is ignored
    QString folder;
    if (!directory.isEmpty() && !name.isEmpty())
        folder = directory + QLatin1Char('/') + name + QLatin1Char('/');
    else if (!name.isEmpty())
        folder = QStringLiteral("./") + name + QLatin1Char('/');
    else if (!directory.isEmpty())
        folder = directory + QLatin1Char('/');
    else
        folder = QStringLiteral("./");
    return folder.toStdString();
}

// UTF-32 code points to a QString, for the decoded characters and the decoded copy text.
QString fromUcs4(const std::u32string& s)
{
    return QString::fromUcs4(s.data(), qsizetype(s.size()));
}

} // namespace

// The sign of height is dropped and zero becomes 1: -14 and 14 both give a 14-pixel font.
QFont makeDisplayFont(const QString& face, int height)
{
    QFont font(face);
    font.setPixelSize(std::max(1, height < 0 ? -height : height));
    font.setWeight(QFont::Normal);
    font.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
    // Whole-pixel advances, so that the width table that wraps lines and the drawn text agree.
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

// The low byte is red, the next green, the third blue, and the top byte is ignored: 0x000080FF
// gives red 255, green 128, blue 0.
QColor colorFromRef(std::uint32_t colour)
{
    return QColor(int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF));
}

// Lets the display model measure UTF-16 text with a Qt font; SetDisplayFont builds one from the
// new font and hands it to the model under the mutex.
class CPerEdit::Measurer : public FontMeasurer {
public:
    explicit Measurer(const QFont& font) : metrics_(font) {}
    int textWidth(std::u16string_view text) const override
    {
        return metrics_.horizontalAdvance(QString::fromUtf16(text.data(), qsizetype(text.size())));
    }

private:
    QFontMetrics metrics_;
};

namespace {
// User-interface thread only, like the constructor that reads it.
mFileLimits defaultCaptureLimits;

// Appends run under DisplayMutex: full capture buffers go to disk behind them, so that neither
// the appending engine nor a painting user-interface thread waits for the disk.
CaptureSetOptions captureOptions()
{
    // Copied at each construction, so a change through SetDefaultCaptureLimits reaches only
    // controls built after it.
    CaptureSetOptions options{defaultCaptureLimits};
    options.limits.writeBehind = true;
    return options;
}
} // namespace

// Takes effect for the next CPerEdit constructed; capture sets already made keep the limits they
// were built with.
void CPerEdit::SetDefaultCaptureLimits(const mFileLimits& limits)
{
    defaultCaptureLimits = limits;
}

// The model is built on the capture set and the highlighter, so both must exist when model_ is
// initialised.
CPerEdit::CPerEdit(const QString& captureDirectory, const QString& captureName, QWidget* parent)
    : TakesTabKeys(parent),
      captures_(std::make_unique<CaptureSet>("tmp", "tmpPointer", captureFolderFor(captureDirectory, captureName),
                                             captureOptions())),
      model_(*captures_, highlighter_)
{
    // The scale widens the right-hand margin that recomputeMetrics leaves out of the wrap width.
    dpiScale_ = GetDpiScale(logicalDpiX(), logicalDpiY());
    font_ = makeDisplayFont(QStringLiteral("宋体"), -14);
    const QPalette pal = palette();
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::StyledPanel);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // Disabled until updateScrollBar finds more lines than the view holds.
    verticalScrollBar()->setEnabled(false);
    // Arrow and page actions arrive through actionTriggered and are turned into line moves by
    // onScrollAction; thumb drags arrive through sliderMoved.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, &CPerEdit::onScrollAction);
    connect(verticalScrollBar(), &QScrollBar::sliderMoved, this, &CPerEdit::onSliderMoved);

    // Defaults that SetFreeSpaceFunction and SetStopLimitFunction can replace; CheckDiskSpace
    // calls them on each guard tick.
    freeSpace_ = [](const std::string& folder) { return sys::diskSpace().freeBytes(folder); };
    stopLimit_ = [] { return AppSettings.MemorySetting.StopLimit; };

    // Both timers run from construction on, before any data arrives.
    refresh_.setInterval(kRefreshIntervalMs);
    connect(&refresh_, &QTimer::timeout, this, &CPerEdit::Refresh);
    refresh_.start();
    diskGuard_.setInterval(kDiskGuardIntervalMs);
    connect(&diskGuard_, &QTimer::timeout, this, &CPerEdit::CheckDiskSpace);
    diskGuard_.start();
}

CPerEdit::~CPerEdit()
{
    // Stopped first so that no tick reaches Refresh or CheckDiskSpace while the members they use
    // are being destroyed.
    refresh_.stop();
    diskGuard_.stop();
}

// ---- Feeding ------------------------------------------------------------------------------------

void CPerEdit::AppendData(const std::uint8_t* bytes, std::uint32_t length, bool received)
{
    // Runs on the appending thread; everything below touches state that painting and hit testing
    // read under the same lock.
    std::lock_guard lock(DisplayMutex);
    // While the disk is short of space packets are dropped: nothing stored, shown or counted.
    if (diskFull_.load())
        return;
    // The bytes are stored whatever the mode, so that a later switch to log mode or a copy can
    // read them back.
    const bool stored = captures_->append(bytes, length, captures_->now(), 0, received);
    if (!logMode_ && !received)
        return; // stored, but only log mode shows sent data
    // Laid out from the bytes at hand when the capture holds them exactly; else read back.
    model_.addRecord(wrapWidth(), logMode_, stored ? std::span(bytes, length) : std::span<const std::uint8_t>{});
    (received ? rxShown_ : txShown_) += length;
    // Also moves the caret to the end of the newest line.
    recomputeLinesLocked();
    // Only a flag is set here; the refresh timer does the scrolling on the user-interface thread.
    if (autoScroll_.load())
        scrollPending_ = true;
}

void CPerEdit::ClearData()
{
    {
        // Every count, position, the stored capture and the layout go back to zero inside one
        // lock, so a concurrent append never sees part of the old state.
        std::lock_guard lock(DisplayMutex);
        lineCount_ = 0;
        lastColumn_ = 0;
        rxShown_ = 0;
        txShown_ = 0;
        caret_ = {};
        selStart_.reset();
        captures_->reset();
        model_.reset();
        // Old matches and partial matches would otherwise paint on the new capture.
        highlighter_.setPosition(0);
    }
    // The view goes back to the top with the scroll bar disabled, and a scroll that was pending
    // for old data is dropped.
    top_ = 0;
    scrollPending_ = false;
    updateScrollBar();
    viewport()->update();
}

int CPerEdit::wrapWidth() const
{
    // Atomic: recomputeMetrics writes it on the user-interface thread and appends read it while
    // laying out records.
    return wrapWidth_.load();
}

// Recounts the lines and finds the width of the last one, which sets lastColumn_ and puts the
// caret on its last column.
void CPerEdit::recomputeLinesLocked()
{
    std::uint64_t lines = 0;
    // Fixed hex rows take their count from the received bytes shown and the bytes per row alone.
    if (hexRowsLocked()) {
        const HexRows rows = hexRows(rxShown_, bytesPerRow_);
        lines = rows.lines;
        lastColumn_ = rows.lastColumn;
    } else {
        lines = model_.lineCount(logMode_);
        lastColumn_ = 0;
        if (lines > 0) {
            // A character cut by the previous line's end changes where this line's characters
            // start, so the carry is needed before the last line is decoded.
            CharCarry carry = textMode_ ? carryIntoLocked(lines - 1) : CharCarry{};
            if (auto line = model_.getLine(lines - 1, logMode_)) {
                if (textMode_) {
                    // In text mode the last column is the number of decoded characters: a last
                    // line of 5 characters gives lastColumn_ 5 and a caret column of 4.
                    lastColumn_ = shownLocked(lines - 1, line->data(), line->size(), carry).size();
                } else {
                    lastColumn_ = line->empty() ? 0 : line->size() - 1;
                }
            }
        }
    }
    // Release pairs with the acquire in LineCount, which reads the count without the lock.
    lineCount_.store(lines, std::memory_order_release);
    caret_ = {lines > 0 ? lines - 1 : 0, lastColumn_ > 0 ? lastColumn_ - 1 : 0};
}

// Decodes one line into shown characters with the current draw widths and tab width; the carry is
// read on entry and updated for the next line.
std::vector<ShownChar> CPerEdit::shownLocked(std::uint64_t, const std::uint8_t* bytes, std::size_t length,
                                             CharCarry& carry)
{
    return decodeShownLine(
        bytes, length, encoding_, carry, [this](std::uint8_t b) { return drawWidths_[b]; }, tabWidth_);
}

CharCarry CPerEdit::carryIntoLocked(std::uint64_t line)
{
    // A character cut by the end of the line before continues on this one. Painting, hit testing
    // and copying all start a line from this carry, so its columns are the same for all three.
    CharCarry carry;
    // Empty at the first line and outside text layout, where no character can run across lines.
    if (line == 0 || !textMode_ || hexRowsLocked())
        return carry;
    if (auto before = model_.getLine(line - 1, logMode_))
        shownLocked(line - 1, before->data(), before->size(), carry);
    return carry;
}

void CPerEdit::layoutAroundTopLocked()
{
    // The model lays out a window of lines around top_ at the current wrap width; the count can
    // change, so it is taken again.
    model_.relayout(top_, wrapWidth(), logMode_);
    recomputeLinesLocked();
}

void CPerEdit::layoutAroundTop()
{
    {
        std::lock_guard lock(DisplayMutex);
        layoutAroundTopLocked();
    }
    // The scroll bar and the repaint come after the lock is released, since updateScrollBar reads
    // the line count without it.
    updateScrollBar();
    viewport()->update();
}

void CPerEdit::RelayoutToEnd()
{
    {
        std::lock_guard lock(DisplayMutex);
        // The shown counters are reset from the whole capture; sent data counts only in log mode,
        // as in AppendData.
        rxShown_ = captures_->dataSize(true);
        txShown_ = logMode_ ? captures_->dataSize(false) : 0;
        const std::uint64_t lines = model_.lineCount(logMode_);
        // The layout window is placed around the last line, and the next refresh scrolls there.
        model_.relayout(lines > 0 ? lines - 1 : 0, wrapWidth(), logMode_);
        recomputeLinesLocked();
    }
    scrollPending_ = true;
}

// ---- Settings -----------------------------------------------------------------------------------

void CPerEdit::SetAutoScroll(bool on)
{
    // Atomic: AppendData reads it on the appending thread to decide whether to request a scroll.
    autoScroll_ = on;
}

void CPerEdit::SetDisplayFont(const QFont& font)
{
    font_ = font;
    {
        std::lock_guard lock(DisplayMutex);
        // Under the lock because appends lay out records with the measured widths.
        model_.measureFont(Measurer(font_));
    }
    // The character widths, line height and wrap width are recomputed at the next paint.
    metricsDirty_ = true;
    viewport()->update();
}

void CPerEdit::SetTimestampFormat(bool date, bool time, bool milliseconds, bool)
{
    // The COM part is never shown by this control.
    std::lock_guard lock(DisplayMutex);
    model_.setTimeStampFlags({date, time, milliseconds, false});
}

void CPerEdit::modeChanged()
{
    {
        std::lock_guard lock(DisplayMutex);
        // A column means different bytes in another mode, so an old selection would cover the
        // wrong data.
        selStart_.reset();
        // Hex layout unless text mode, in which case the encoding picks the text layout.
        model_.setMode(textMode_ ? encoding_ : DisplayModel::Hex);
        layoutAroundTopLocked();
    }
    scrollPending_ = true;
    updateScrollBar();
    viewport()->update();
}

void CPerEdit::SetTextMode(bool text)
{
    {
        std::lock_guard lock(DisplayMutex);
        textMode_ = text;
    }
    modeChanged();
}

void CPerEdit::SetEncoding(int encoding)
{
    {
        std::lock_guard lock(DisplayMutex);
        // Any value other than 1 becomes 0.
        encoding_ = encoding == 1 ? 1 : 0;
    }
    modeChanged();
}

void CPerEdit::SetLogMode(bool log)
{
    {
        std::lock_guard lock(DisplayMutex);
        logMode_ = log;
    }
    modeChanged();
}

void CPerEdit::SetBkColor(const QColor& colour)
{
    background_ = colour;
    viewport()->update();
}

void CPerEdit::SetDataColors(const QColor& sent, const QColor& received)
{
    sentColour_ = sent;
    receivedColour_ = received;
    viewport()->update();
}

void CPerEdit::SetTimestampColors(const QColor& received, const QColor& sent)
{
    rxPrefixColour_ = received;
    txPrefixColour_ = sent;
    viewport()->update();
}

void CPerEdit::SetHighlightKeywords(const std::vector<HighlightKeyword>& keywords)
{
    {
        std::lock_guard lock(DisplayMutex);
        selStart_.reset();
        // The highlighter's matches and the selection both refer to the old keywords and layout,
        // so both go.
        highlighter_.clear();
        keywords_.clear();
        keywordColours_.clear();
        for (const HighlightKeyword& k : keywords) {
            const int n = k.length();
            highlighter_.addKeyword(k.text, n, k.colour, 1);
            // keywords_ and keywordColours_ stay index for index; the hex-row search in
            // collectPaintLinesLocked pairs them that way.
            keywords_.emplace_back(k.text, k.text + n);
            keywordColours_.push_back(colorFromRef(k.colour));
        }
        // Laid out again so the highlighter scans the lines around the top with the new keywords.
        layoutAroundTopLocked();
    }
    scrollPending_ = true;
    updateScrollBar();
    viewport()->update();
}

void CPerEdit::GetCaptureFiles(std::vector<std::string>& files, bool received)
{
    // The pieces' buffers are flushed under the files' own gates; appends may go on meanwhile.
    captures_->getDataFiles(files, received);
}

QStringList CPerEdit::GetCaptureFiles(bool received)
{
    std::vector<std::string> files;
    GetCaptureFiles(files, received);
    QStringList out;
    for (const std::string& f : files)
        out << QString::fromStdString(f);
    return out;
}

void CPerEdit::SetRefreshInterval(int ms)
{
    // Zero or negative intervals become 1 ms.
    refresh_.setInterval(std::max(1, ms));
}

void CPerEdit::SetFreeSpaceFunction(FreeSpaceFunction function)
{
    freeSpace_ = std::move(function);
}

void CPerEdit::SetStopLimitFunction(StopLimitFunction function)
{
    stopLimit_ = std::move(function);
}

// ---- Read-outs ----------------------------------------------------------------------------------

std::uint64_t CPerEdit::LineCount() const
{
    // Without DisplayMutex: the scroll bar and the refresh timer ask for the count several times
    // per tick, and each wait for the lock would be a wait for an engine's whole append. A count
    // one append old is harmless; whatever uses it for the model clamps it again under the lock.
    return lineCount_.load(std::memory_order_acquire);
}

std::uint64_t CPerEdit::LastColumn() const
{
    std::lock_guard lock(DisplayMutex);
    return lastColumn_;
}

std::uint64_t CPerEdit::ReceivedShown() const
{
    // Unlike LineCount these read plain fields that appends write, so they take the lock.
    std::lock_guard lock(DisplayMutex);
    return rxShown_;
}

std::uint64_t CPerEdit::SentShown() const
{
    std::lock_guard lock(DisplayMutex);
    return txShown_;
}

int CPerEdit::BytesPerRow() const
{
    std::lock_guard lock(DisplayMutex);
    return bytesPerRow_;
}

const std::string& CPerEdit::CaptureFolder() const
{
    // Fixed when the capture set is made, so no lock is taken.
    return captures_->folder();
}

bool CPerEdit::HasSelection() const
{
    std::lock_guard lock(DisplayMutex);
    // An anchor equal to the end is an empty selection and counts as none.
    return selStart_ && *selStart_ != selEnd_;
}

void CPerEdit::SetSelection(const TextPos& from, const TextPos& to)
{
    std::lock_guard lock(DisplayMutex);
    selStart_ = from;
    selEnd_ = to;
}

// ---- Timers -------------------------------------------------------------------------------------

void CPerEdit::Refresh()
{
    // The exchange clears the flag in the same step it reads it, so an append that sets it
    // afterwards is seen on the next tick.
    if (scrollPending_.exchange(false))
        scrollToBottom();
    else
        updateScrollBar();
    viewport()->update();
}

void CPerEdit::CheckDiskSpace()
{
    // The control's own capture folder: that is the disk it fills.
    if (!freeSpace_)
        return;
    const std::optional<std::uint64_t> free = freeSpace_(captures_->folder());
    // A failed query leaves diskFull_ as it was, so the display neither stops nor resumes on it.
    if (!free)
        return; // a failed query changes nothing
    // Without a stop-limit function the limit is zero, and the display stops only when no byte is
    // free.
    const std::uint64_t limit = stopLimit_ ? stopLimit_() : 0;
    // Display resumes on its own once free space is above the limit again.
    if (*free > limit) {
        diskFull_ = false;
        return;
    }
    diskFull_ = true;
    // Emitted on every guard tick for as long as space stays at or under the limit.
    emit stopDisplayRequested();
}

// ---- Metrics and scrolling ----------------------------------------------------------------------

void CPerEdit::recomputeMetrics()
{
    const QFontMetrics fm(font_);
    charWidth_ = std::max(1, fm.horizontalAdvance(QLatin1Char('0')));
    // Two pixels of spacing between lines.
    lineHeight_ = std::max(1, fm.height() + 2);
    blankWidth_ = std::max(1, fm.horizontalAdvance(QLatin1Char(' ')));
    const int aWidth = fm.horizontalAdvance(QLatin1Char('A'));
    // A margin of 12 pixels scaled by the DPI is kept free: an 800-pixel viewport at scale 1.0
    // leaves 788.
    const int client = viewport()->width() - int(12 * dpiScale_);
    // A control without a width yet (never shown, or collapsed to nothing) would put every
    // character on a line of its own.
    wrapWidth_ = viewport()->width() > 0 ? client : kUnsizedWrapWidth;
    // A hex cell is taken as a blank and two 'A's wide; with each 7 pixels a cell is 21, and 788
    // pixels hold 37 cells.
    const int perRow = std::max(1, client / std::max(1, blankWidth_ + 2 * aWidth));
    // One more than the whole lines that fit, to count the partly shown line at the bottom.
    visibleLines_ = viewport()->height() / lineHeight_ + 1;
    // Text is drawn with the font's own (fractional) advances; characters are placed by them.
    const QFontMetricsF fmf(font_);
    std::array<double, 256> widths{};
    // Only printable ASCII is measured; every other slot stays zero apart from the last one.
    for (int b = 0x20; b <= 0x7E; ++b)
        widths[std::size_t(b)] = fmf.horizontalAdvance(QChar(b));
    // The last slot holds the advance of one wide CJK character.
    widths[255] = fmf.horizontalAdvance(QStringLiteral("啊"));
    hexCellWidth_ = 2 * fmf.horizontalAdvance(QLatin1Char('0')) + fmf.horizontalAdvance(QLatin1Char(' '));
    metricsDirty_ = false;
    {
        // Appends decode the last line with these widths: they change under the mutex.
        std::lock_guard lock(DisplayMutex);
        drawWidths_ = widths;
        // A tab is as wide as 16 spaces.
        tabWidth_ = 16 * widths[' '];
        // Hex rows are counted from bytesPerRow_, so the line count only needs redoing when it
        // changes.
        if (perRow != bytesPerRow_) {
            bytesPerRow_ = perRow;
            recomputeLinesLocked();
        }
    }
    updateScrollBar();
}

std::uint64_t CPerEdit::maxTop() const
{
    const std::uint64_t lines = LineCount();
    const std::uint64_t visible = std::uint64_t(std::max(visibleLines_, 1));
    return lines < visible ? 0 : lines - visible + 1;
}

void CPerEdit::updateScrollBar()
{
    const std::uint64_t lines = LineCount();
    QScrollBar* bar = verticalScrollBar();
    // The changes below trigger scrollContentsBy, which skips them while syncing_ is set so they
    // do not move top_ again.
    syncing_ = true;
    if (lines < std::uint64_t(std::max(visibleLines_, 1))) {
        // Every line fits.
        top_ = 0;
        mapping_ = ScrollMapping(0);
        bar->setRange(0, 0);
        bar->setEnabled(false);
    } else {
        const std::uint64_t max = maxTop();
        top_ = std::min(top_, max);
        // Lines go through mapping_ to slider values; the page step is divided by its multiplier
        // so that a page still moves about visibleLines_ - 1 lines.
        mapping_ = ScrollMapping(max);
        bar->setEnabled(true);
        bar->setRange(0, mapping_.maxValue());
        bar->setPageStep(
            int(std::max<std::uint64_t>(1, std::uint64_t(std::max(visibleLines_ - 1, 1)) / mapping_.multiplier())));
        bar->setSingleStep(1);
        // A thumb the user is dragging is not moved back under the pointer.
        if (!bar->isSliderDown())
            bar->setValue(mapping_.lineToValue(top_));
    }
    syncing_ = false;
}

void CPerEdit::setTop(std::uint64_t line)
{
    {
        std::lock_guard lock(DisplayMutex);
        // Clamped under the lock: a count read before may be older than the model, and an append
        // that laid the window out anew counts the lines before it again, one per record, so the
        // count can have shrunk.
        top_ = std::min(line, maxTop());
        // Text and log layouts hold only a window of lines; a top outside it needs a new window
        // around it.
        if (!hexRowsLocked() && lineCount_ > 0 && !model_.isInWindow(top_))
            layoutAroundTopLocked();
    }
    updateScrollBar();
    viewport()->update();
}

void CPerEdit::scrollToBottom()
{
    // With no lines there is nothing to move to; only the bar is reset.
    if (LineCount() == 0) {
        updateScrollBar();
        return;
    }
    setTop(maxTop());
}

void CPerEdit::onScrollAction(int action)
{
    QScrollBar* bar = verticalScrollBar();
    if (LineCount() == 0)
        return; // nothing happens before any data was shown
    const std::uint64_t max = maxTop();
    // A page keeps one line of the old view in sight.
    const std::uint64_t page = std::uint64_t(std::max(visibleLines_ - 1, 1));
    std::uint64_t line = top_;
    switch (action) {
    case QAbstractSlider::SliderSingleStepSub: line = top_ > 0 ? top_ - 1 : 0; break;
    case QAbstractSlider::SliderSingleStepAdd: line = top_ < max ? top_ + 1 : top_; break;
    case QAbstractSlider::SliderPageStepSub: line = top_ > page ? top_ - page : 0; break;
    case QAbstractSlider::SliderPageStepAdd: line = std::min(top_ + page, max); break;
    case QAbstractSlider::SliderToMinimum: line = 0; break;
    case QAbstractSlider::SliderToMaximum: line = max; break;
    default: return; // thumb tracking arrives through sliderMoved
    }
    // setTop clamps again under the lock, since the count may have changed since max was read.
    setTop(line);
    // actionTriggered comes before the slider applies its own step, so the slider position is set
    // to the mapped top to take its place.
    bar->setSliderPosition(mapping_.lineToValue(top_));
}

void CPerEdit::onSliderMoved(int value)
{
    if (LineCount() == 0)
        return;
    // A dragged thumb maps back to a line; the follow mode is turned on or off by whether that
    // line shows the end.
    const std::uint64_t line = mapping_.valueToLine(value);
    // At the end when the tracked position plus the page reaches the range's end (the last line).
    const std::uint64_t page = std::uint64_t(std::max(visibleLines_ - 1, 0));
    const bool atEnd = line + page >= LineCount() - 1;
    autoScroll_ = atEnd;
    emit setCheckRequested(0, atEnd);
    setTop(line);
}

void CPerEdit::scrollContentsBy(int, int)
{
    // Value changes made by updateScrollBar itself are skipped.
    if (syncing_)
        return;
    const int value = verticalScrollBar()->value();
    // A value that already maps to top_ needs no move, which avoids a relayout for changes this
    // control made.
    if (mapping_.lineToValue(top_) != value)
        setTop(mapping_.valueToLine(value));
}

void CPerEdit::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    metricsDirty_ = true;
    // The wrap width and bytes per row depend on the viewport's size, so they are recomputed at
    // once rather than at the next paint.
    recomputeMetrics();
    bool relayout = false;
    {
        std::lock_guard lock(DisplayMutex);
        // Only text and log layouts wrap by width; fixed hex rows were recounted in
        // recomputeMetrics.
        relayout = textMode_ || logMode_;
    }
    if (relayout)
        layoutAroundTop();
}

void CPerEdit::wheelEvent(QWheelEvent* e)
{
    const int delta = e->angleDelta().y();
    if (delta == 0)
        return;
    // Each wheel event scrolls one line whatever the size of its delta.
    onScrollAction(delta < 0 ? QAbstractSlider::SliderSingleStepAdd : QAbstractSlider::SliderSingleStepSub);
    // With focus, Ctrl and no button held the wheel also zooms, after the one-line scroll.
    if (hasFocus() && e->modifiers() == Qt::ControlModifier && e->buttons() == Qt::NoButton)
        zoom(delta > 0);
    e->accept();
}

void CPerEdit::zoom(bool larger)
{
    // The zoom changes the font size that the settings keep.
    std::int32_t& size = AppSettings.PersonalSetting.FontSize;
    // A smaller value is a larger font: -14 zoomed in becomes -15, zoomed out becomes -13.
    size = larger ? std::max(size - 1, kMinFontSize) : std::min(size + 1, kMaxFontSize);
    SetDisplayFont(makeDisplayFont(QString::fromStdU16String(AppSettings.PersonalSetting.Font), size));
    recomputeMetrics();
    // A new font changes the wrap width, so the lines are laid out again around the top.
    layoutAroundTop();
}

// ---- Painting -----------------------------------------------------------------------------------

void CPerEdit::collectPaintLinesLocked(std::uint64_t first, std::uint64_t last, std::vector<PaintLine>& out)
{
    // Fills one PaintLine per line from first to last, with its bytes, its log prefix and
    // direction, and the keyword spans to colour.
    if (hexRowsLocked()) {
        // Row r shows the received bytes from r × bytes per row, whatever the model's lines are.
        const std::uint64_t perRow = std::uint64_t(bytesPerRow_);
        const std::uint64_t begin = first * perRow;
        const std::uint64_t end = std::min((last + 1) * perRow, rxShown_);
        std::size_t context = 0;
        for (const auto& k : keywords_)
            context = std::max(context, k.size());
        // Bytes are read past both edges of the rows by one less than the longest keyword, so a
        // match that crosses an edge is found.
        context = context > 0 ? context - 1 : 0;
        // With 16 bytes per row, rows 2 to 3 and a 4-byte keyword, bytes 29 to 66 are read (cut to
        // the bytes shown) to cover rows starting at 32 and ending at 63.
        const std::uint64_t readFrom = begin > context ? begin - context : 0;
        const std::uint64_t readTo = std::min(end + context, rxShown_);
        std::vector<std::uint8_t> buffer(std::size_t(readTo > readFrom ? readTo - readFrom : 0));
        std::uint32_t got = 0;
        if (!buffer.empty())
            captures_->readAt(buffer.data(), readFrom, std::uint32_t(buffer.size()), got, true);
        buffer.resize(got);
        for (std::uint64_t r = first; r <= last; ++r) {
            PaintLine pl;
            pl.line = r;
            const std::uint64_t a = r * perRow;
            const std::uint64_t b = std::min(a + perRow, rxShown_);
            // A short read leaves the later rows short or empty rather than reading past the
            // buffer.
            for (std::uint64_t o = a; o < b && o - readFrom < buffer.size(); ++o)
                pl.bytes.push_back(buffer[o - readFrom]);
            out.push_back(std::move(pl));
        }
        // Keywords in the visible bytes and their neighbours.
        for (std::size_t k = 0; k < keywords_.size(); ++k) {
            const auto& kw = keywords_[k];
            if (kw.empty())
                continue;
            auto it = buffer.begin();
            while ((it = std::search(it, buffer.end(), kw.begin(), kw.end())) != buffer.end()) {
                const std::uint64_t m0 = readFrom + std::uint64_t(it - buffer.begin());
                const std::uint64_t m1 = m0 + kw.size() - 1;
                // A match is split over every shown row it touches, with its columns clipped to
                // each row.
                for (std::uint64_t r = std::max(first, m0 / perRow); r <= std::min(last, m1 / perRow); ++r) {
                    const std::uint64_t rowStart = r * perRow;
                    out[std::size_t(r - first)].keywords.push_back({std::max(m0, rowStart) - rowStart,
                                                                    std::min(m1, rowStart + perRow - 1) - rowStart,
                                                                    keywordColours_[k]});
                }
                // The search goes on after the whole match, so matches of one keyword never
                // overlap.
                it += std::ptrdiff_t(kw.size());
            }
        }
        return;
    }
    for (std::uint64_t l = first; l <= last; ++l) {
        PaintLine pl;
        pl.line = l;
        if (logMode_) {
            // Lines in the model's window know their direction; others are located and take it
            // from the direction bit of their start.
            if (model_.isInWindow(l)) {
                pl.rx = model_.isRxLine(l);
            } else if (auto where = model_.locateLine(l, true)) {
                pl.rx = (where->start & txrxIdx::kDirectionBit) != 0;
            }
            pl.prefix = model_.getLinePrefix(l);
        }
        if (auto bytes = model_.getLine(l, logMode_))
            pl.bytes.assign(bytes->begin(), bytes->end());
        out.push_back(std::move(pl));
    }
    if (!highlighter_.entries().empty()) {
        // The highlighter turns its matches into line and column ranges for these lines only.
        computeDrawRanges(highlighter_, model_, first, last, logMode_);
        for (const KeywordEntry& entry : highlighter_.entries()) {
            const QColor colour = colorFromRef(entry.colour);
            for (const DrawRange& r : entry.ranges) {
                for (std::uint64_t l = std::max(r.firstLine, first); l <= std::min(r.lastLine, last); ++l) {
                    out[std::size_t(l - first)].keywords.push_back(
                        {l == r.firstLine ? r.firstColumn : 0, l == r.lastLine ? r.lastColumn : UINT64_MAX, colour});
                }
            }
        }
    }
}

std::vector<CPerEdit::ShownLine> CPerEdit::ShownLines(std::uint64_t first, std::uint64_t last)
{
    std::vector<ShownLine> out;
    std::lock_guard lock(DisplayMutex);
    // Empty when nothing is shown or the first line is past the end; the last line is clamped to
    // the last one that exists.
    if (lineCount_ == 0 || first > last || first >= lineCount_)
        return out;
    collectPaintLinesLocked(first, std::min(last, lineCount_ - 1), out);
    return out;
}

int CPerEdit::dataX(bool prefixLine) const
{
    // Data on a line that carries a log prefix starts after the prefix's width.
    return prefixLine ? model_.prefixWidth() : 0;
}

void CPerEdit::paintEvent(QPaintEvent*)
{
    // Deferred metrics from a font change or zoom are applied before anything is drawn.
    if (metricsDirty_)
        recomputeMetrics();
    const QSize size = viewport()->size();
    // Drawn into an image and copied to the viewport at the end, matching the opaque paint
    // attribute set in the constructor.
    QImage image(size, QImage::Format_RGB32);
    const bool enabled = isEnabled();
    const QPalette pal = palette();
    const QColor back = enabled ? background_ : pal.color(QPalette::Button);
    image.fill(back);

    // Copy what is visible under the mutex; draw after releasing it.
    std::vector<PaintLine> lines;
    std::optional<TextRange> selection;
    bool text = true;
    bool log = true;
    bool hexRowsView = false;
    int encoding = 0;
    int prefixWidth = 0;
    std::array<double, 256> widths{};
    double tabWidth = 0;
    CharCarry carry;
    {
        std::lock_guard lock(DisplayMutex);
        text = textMode_;
        log = logMode_;
        hexRowsView = hexRowsLocked();
        encoding = encoding_;
        prefixWidth = model_.prefixWidth();
        widths = drawWidths_;
        tabWidth = tabWidth_;
        if (lineCount_ > 0 && top_ < lineCount_) {
            // visibleLines_ already includes the partial line, so top_ + visibleLines_ covers it.
            const std::uint64_t last = std::min<std::uint64_t>(top_ + std::uint64_t(visibleLines_), lineCount_ - 1);
            // The carry must be taken before the lines are collected, so the first visible line
            // decodes as it does for hit testing and copying.
            carry = carryIntoLocked(top_);
            collectPaintLinesLocked(top_, last, lines);
        }
        if (selStart_ && *selStart_ != selEnd_)
            selection = orderedRange(*selStart_, selEnd_);
    }
    (void)log;

    QPainter p(&image);
    p.setFont(font_);
    const QFontMetrics fm(font_);
    const int ascent = fm.ascent() + 1;
    const QColor selBack = enabled ? pal.color(QPalette::Highlight) : pal.color(QPalette::Dark);
    const QColor selText = pal.color(QPalette::HighlightedText);
    const QColor grey = pal.color(QPalette::Disabled, QPalette::Text);
    const auto width = [&widths](std::uint8_t b) { return widths[b]; };

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const PaintLine& pl = lines[i];
        const int y = int(i) * lineHeight_;
        int x0 = 0;
        if (pl.prefix) {
            p.setPen(pl.rx ? rxPrefixColour_ : txPrefixColour_);
            p.drawText(0, y + ascent,
                       QString::fromStdString(*pl.prefix) +
                           (pl.rx ? QStringLiteral(" [In ]:") : QStringLiteral(" [Out]:")));
            x0 = prefixWidth;
        }
        const QColor normal = !enabled ? grey : (pl.rx ? receivedColour_ : sentColour_);
        // Which colours a column is drawn in: a keyword over the selection over the normal text.
        auto coloursOf = [&](std::uint64_t column, std::uint64_t byte, QColor& fg, QColor& bg) {
            fg = normal;
            bg = back;
            if (selection && selection->contains({pl.line, column})) {
                fg = selText;
                bg = selBack;
            }
            for (const PaintLine::Span& s : pl.keywords)
                if (byte >= s.first && byte <= s.last) {
                    fg = s.colour;
                    bg = back;
                }
        };
        // Draws runs of cells that share their colours.
        QString run;
        double runX = 0;
        double runEnd = 0;
        QColor runFg;
        QColor runBg;
        // Draws the pending run as one text call with its background, so runs of equal colours
        // cost one draw.
        auto flush = [&] {
            if (run.isEmpty())
                return;
            if (runBg != back)
                p.fillRect(QRectF(runX, y, runEnd - runX, lineHeight_), runBg);
            p.setPen(runFg);
            p.drawText(QPointF(runX, y + ascent), run);
            run.clear();
        };
        if (text && !hexRowsView) {
            const std::vector<ShownChar> shown =
                decodeShownLine(pl.bytes.data(), pl.bytes.size(), encoding, carry, width, tabWidth);
            for (std::size_t k = 0; k < shown.size(); ++k) {
                const ShownChar& c = shown[k];
                QColor fg, bg;
                coloursOf(k, c.byte, fg, bg);
                const double x = x0 + c.x;
                // Cells without a character (such as tabs) only fill their background and break
                // the run.
                if (c.ch == 0) {
                    flush();
                    if (bg != back && c.width > 0)
                        p.fillRect(QRectF(x, y, c.width, lineHeight_), bg);
                    continue;
                }
                // A run also breaks where the next character does not start at the run's end, so
                // characters stay at their computed positions.
                if (!run.isEmpty() && (fg != runFg || bg != runBg || x != runEnd))
                    flush();
                if (run.isEmpty()) {
                    runX = x;
                    runFg = fg;
                    runBg = bg;
                }
                run += fromUcs4(std::u32string(1, c.ch));
                runEnd = x + c.width;
            }
        } else {
            char cell[4];
            for (std::size_t k = 0; k < pl.bytes.size(); ++k) {
                QColor fg, bg;
                coloursOf(k, k, fg, bg);
                const double x = x0 + double(k) * hexCellWidth_;
                if (!run.isEmpty() && (fg != runFg || bg != runBg))
                    flush();
                if (run.isEmpty()) {
                    runX = x;
                    runFg = fg;
                    runBg = bg;
                }
                // Each byte becomes two hex digits and a blank, three characters per cell.
                std::snprintf(cell, sizeof cell, "%02X ", pl.bytes[k]);
                run += QLatin1String(cell, 3);
                runEnd = x + hexCellWidth_;
            }
        }
        flush();
    }
    p.end();
    QPainter out(viewport());
    out.drawImage(0, 0, image);
}

// ---- Selection, keys and copy -------------------------------------------------------------------

std::optional<TextPos> CPerEdit::hitTestLocked(const QPoint& point)
{
    // Finds the line and column under a point; points above the view count as its first line.
    if (lineCount_ == 0)
        return std::nullopt;
    std::uint64_t line = top_ + std::uint64_t(std::max(point.y(), 0) / lineHeight_);
    int x = point.x();
    if (line > lineCount_ - 1) {
        // Below the last line: the end of the data.
        line = lineCount_ - 1;
        // A point below the last line maps to the end of the data.
        x = INT_MAX;
    }
    if (hexRowsLocked()) {
        const std::uint64_t perRow = std::uint64_t(bytesPerRow_);
        // The number of bytes on this row: with 40 bytes shown and 16 per row, row 2 has 8.
        const std::uint64_t bytes = std::min(perRow, rxShown_ - std::min(rxShown_, line * perRow));
        return TextPos{line, hexColumnAt(x, hexCellWidth_, bytes)};
    }
    // The x is measured from where the data starts, after any log prefix.
    const double dx = x == INT_MAX ? double(INT_MAX) : double(x - dataX(model_.isPrefixLine(line)));
    CharCarry carry = carryIntoLocked(line); // before the line's own bytes: both use one buffer
    auto bytes = model_.getLine(line, logMode_);
    if (!bytes)
        return TextPos{line, 0};
    if (!textMode_)
        return TextPos{line, hexColumnAt(dx, hexCellWidth_, bytes->size())};
    return TextPos{line, textColumnAt(shownLocked(line, bytes->data(), bytes->size(), carry), dx)};
}

void CPerEdit::mousePressEvent(QMouseEvent* e)
{
    // Focus is taken for any button, so Ctrl with the wheel zooms and keys reach the control.
    setFocus(Qt::MouseFocusReason);
    if (e->button() != Qt::LeftButton)
        return;
    const QPoint pos = e->position().toPoint();
    {
        std::lock_guard lock(DisplayMutex);
        const std::optional<TextPos> at = hitTestLocked(pos);
        if (!at)
            return; // no data: clicks do nothing
        // Shift extends from the caret to the click; a plain click drops the selection.
        if (e->modifiers() & Qt::ShiftModifier) {
            selStart_ = caret_;
            selEnd_ = *at;
        } else {
            selStart_.reset();
        }
        caret_ = *at;
        // Kept as the anchor a drag starts from.
        pressAt_ = at;
    }
    pressed_ = true;
    dragging_ = false;
    pressPos_ = pos;
    viewport()->update();
}

void CPerEdit::mouseMoveEvent(QMouseEvent* e)
{
    if (!pressed_ || !(e->buttons() & Qt::LeftButton))
        return;
    QPoint pos = e->position().toPoint();
    // A selection starts only once the pointer has moved the system's drag distance from the
    // press.
    if (!dragging_ && !HasSelection()) {
        if ((pos - pressPos_).manhattanLength() < QApplication::startDragDistance())
            return;
        std::lock_guard lock(DisplayMutex);
        selStart_ = pressAt_;
        selEnd_ = pressAt_.value_or(TextPos{});
    }
    dragging_ = true;
    // Above or below the client area the view first scrolls one line.
    if (pos.y() < 0) {
        onScrollAction(QAbstractSlider::SliderSingleStepSub);
        pos.setY(0);
    } else if (pos.y() >= viewport()->height()) {
        onScrollAction(QAbstractSlider::SliderSingleStepAdd);
        pos.setY(viewport()->height() - 1);
    }
    {
        std::lock_guard lock(DisplayMutex);
        if (const std::optional<TextPos> at = hitTestLocked(pos)) {
            selEnd_ = *at;
            caret_ = *at;
        }
    }
    viewport()->update();
}

void CPerEdit::mouseReleaseEvent(QMouseEvent*)
{
    pressed_ = false;
    dragging_ = false;
}

void CPerEdit::focusOutEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusOutEvent(e);
    {
        std::lock_guard lock(DisplayMutex);
        // The selection is dropped whenever focus leaves the control.
        selStart_.reset();
    }
    viewport()->update();
}

void CPerEdit::keyPressEvent(QKeyEvent* e)
{
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    if (ctrl) {
        switch (e->key()) {
        case Qt::Key_C:
        case Qt::Key_X:
            // Cut copies only: the data is never changed.
            if (HasSelection())
                Copy();
            return;
        case Qt::Key_F:
        case Qt::Key_V:
        // Find, paste and undo are swallowed here.
        case Qt::Key_Z: return;
        default: break;
        }
    }
    switch (e->key()) {
    case Qt::Key_Tab: // the control takes Tab and ignores it: the focus stays
    case Qt::Key_Backtab: return;
    case Qt::Key_Backspace: {
        bool beep = false;
        {
            std::lock_guard lock(DisplayMutex);
            // Backspace collapses a selection to its start and deletes nothing; with no selection
            // it beeps on the first line.
            if (selStart_ && *selStart_ != selEnd_) {
                const TextRange r = orderedRange(*selStart_, selEnd_);
                selStart_ = r.begin;
                selEnd_ = r.begin;
                caret_ = r.begin;
            } else {
                beep = caret_.line == 0;
            }
        }
        if (beep)
            QApplication::beep();
        viewport()->update();
        return;
    }
    default: break;
    }
    // A key that types text drops the selection, since nothing can be typed in.
    if (!e->text().isEmpty()) {
        std::lock_guard lock(DisplayMutex);
        selStart_.reset();
    }
    viewport()->update();
}

// Collapses the selection to its start; the captured data is left as it was.
void CPerEdit::Clear()
{
    {
        std::lock_guard lock(DisplayMutex);
        if (!selStart_)
            return;
        const TextRange r = orderedRange(*selStart_, selEnd_);
        selStart_ = r.begin;
        selEnd_ = r.begin;
        caret_ = r.begin;
    }
    viewport()->update();
}

// The raw bytes of the selection, or their hex pairs outside text mode; capped reports that the
// result was cut to the copy limit.
std::string CPerEdit::selectedBytesLocked(bool& capped, bool& hex)
{
    capped = false;
    hex = !textMode_;
    std::string out;
    if (!selStart_ || *selStart_ == selEnd_ || lineCount_ == 0)
        return out;
    TextRange r = orderedRange(*selStart_, selEnd_);
    // A selection ending past the data is cut back to the end of the last line.
    const TextPos endOfData{lineCount_ - 1, UINT64_MAX};
    if (endOfData < r.end)
        r.end = endOfData;
    if (!(r.begin < r.end))
        return out;

    if (hexRowsLocked()) {
        const std::uint64_t perRow = std::uint64_t(bytesPerRow_);
        // Positions become byte offsets: with 16 bytes per row, (1, 4) to (2, 0) is bytes 20 to
        // 32, 12 bytes.
        const std::uint64_t a = std::min(r.begin.line * perRow + std::min(r.begin.column, perRow), rxShown_);
        std::uint64_t b = std::min(r.end.line * perRow + std::min(r.end.column, perRow), rxShown_);
        // Each byte becomes three characters of hex text, so a third of the limit in bytes fills
        // it.
        if (b - a > kCopyLimitBytes / 3) {
            b = a + kCopyLimitBytes / 3;
            capped = true;
        }
        // Read in chunks of at most 1 MiB; a failed or empty read ends the copy with what was read
        // so far.
        std::vector<std::uint8_t> chunk(std::size_t(std::min<std::uint64_t>(b - a, 1u << 20)));
        for (std::uint64_t o = a; o < b;) {
            const std::uint32_t want = std::uint32_t(std::min<std::uint64_t>(b - o, chunk.size()));
            std::uint32_t got = 0;
            if (!captures_->readAt(chunk.data(), o, want, got, true) || got == 0)
                break;
            out += hexPairs(chunk.data(), got);
            o += got;
        }
        return out;
    }

    // Hex output is three characters per byte, so the hex layout takes a third of the limit.
    const std::size_t limit = textMode_ ? kCopyLimitBytes : kCopyLimitBytes / 3;
    std::string raw;
    CharCarry carry = carryIntoLocked(r.begin.line);
    for (std::uint64_t l = r.begin.line; l <= r.end.line; ++l) {
        auto bytes = model_.getLine(l, logMode_);
        if (bytes) {
            const std::uint8_t* data = bytes->data();
            if (textMode_) {
                const std::vector<ShownChar> shown = shownLocked(l, data, bytes->size(), carry);
                const std::uint64_t c0 = l == r.begin.line ? r.begin.column : 0;
                const std::uint64_t c1 =
                    l == r.end.line ? std::min<std::uint64_t>(r.end.column, shown.size()) : shown.size();
                for (std::uint64_t k = c0; k < c1; ++k)
                    raw.append(reinterpret_cast<const char*>(data) + shown[k].byte, shown[k].bytes);
            } else {
                const std::uint64_t c0 = std::min<std::uint64_t>(l == r.begin.line ? r.begin.column : 0, bytes->size());
                const std::uint64_t c1 =
                    l == r.end.line ? std::min<std::uint64_t>(r.end.column, bytes->size()) : bytes->size();
                if (c1 > c0)
                    raw.append(reinterpret_cast<const char*>(data) + c0, c1 - c0);
            }
        }
        // A selection of gigabytes is cut: the clipboard gets a bounded part of it.
        if (raw.size() >= limit || l - r.begin.line >= limit) {
            if (raw.size() > limit)
                raw.resize(limit);
            capped = l < r.end.line || raw.size() >= limit;
            break;
        }
    }
    if (hex)
        return hexPairs(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    return raw;
}

QString CPerEdit::SelectionText()
{
    bool capped = false;
    bool hex = false;
    std::string bytes;
    int encoding = 0;
    {
        std::lock_guard lock(DisplayMutex);
        // Only the bytes are taken under the lock; decoding to text comes after it is released.
        bytes = selectedBytesLocked(capped, hex);
        encoding = encoding_;
    }
    if (capped)
        logToOutput("选中的数据过多，只复制了前 {} 个字节", hex ? bytes.size() / 3 : bytes.size());
    if (hex)
        return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    return fromUcs4(
        HexEditCore::decodeText(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), encoding));
}

void CPerEdit::Copy()
{
    QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard)
        return;
    // With no selection the clipboard is set to empty text.
    clipboard->setText(SelectionText());
}

} // namespace valkyn
