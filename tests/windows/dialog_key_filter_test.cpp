// The key rule of the windows and dialogs: Enter and Escape become Tab or are dropped, in the
// window's children and in the window itself, a multi-line edit
// keeps Enter, a panel with a rule of its own decides for itself, and other windows are left alone.
// Then the debug windows as they use it: in an edit the keys move the focus on as Tab does, the send
// text keeps Enter for its line break, and the flow window's task panel drops them. What reaches a
// widget is recorded by a filter on the widget itself, behind the application-wide key rule.
#include "window_test_env.h"

#include "windows/debug_window.h"
#include "windows/dialog_key_filter.h"
#include "windows/flow/dlg_rw_flow.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <vector>

namespace valkyn {
namespace {

using namespace test;

// The keys that reach a widget, in order.
class KeyRecorder : public QObject {
public:
    explicit KeyRecorder(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }
    std::vector<int> keys;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress)
            keys.push_back(static_cast<QKeyEvent*>(event)->key());
        return false;
    }
};

// What a widget gets for each of Return, Enter and Escape pressed on it.
std::vector<int> keysReaching(QWidget* widget)
{
    auto* recorder = new KeyRecorder(widget);
    for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
        QTest::keyClick(widget, static_cast<Qt::Key>(key));
    std::vector<int> keys = std::move(recorder->keys);
    delete recorder;
    return keys;
}

// A window with an edit, a multi-line edit and a panel with an edit of its own, and a second window.
struct KeyHost {
    KeyHost()
    {
        auto* layout = new QVBoxLayout(&window);
        for (QWidget* w : std::initializer_list<QWidget*>{edit, text, panel})
            layout->addWidget(w);
        (new QVBoxLayout(panel))->addWidget(panelEdit);
        window.show();
        other.show();
    }
    QWidget window;
    QLineEdit* edit = new QLineEdit(&window);
    QPlainTextEdit* text = new QPlainTextEdit(&window);
    QWidget* panel = new QWidget(&window);
    QLineEdit* panelEdit = new QLineEdit(panel);
    QLineEdit other;
};

TEST(DialogKeyFilter, EnterAndEscapeBecomeTabOrAreDropped)
{
    using Mode = DialogKeyFilter::Mode;
    enum class Target { Edit, Text, Window, Other };
    const QSet<int> all = {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape};
    const int tab = Qt::Key_Tab, ret = Qt::Key_Return, enter = Qt::Key_Enter, esc = Qt::Key_Escape;
    const struct {
        Mode mode;
        QSet<int> keys;
        Target target;
        std::vector<int> reached; // of Return, Enter, Escape
    } cases[] = {
        {Mode::AsTab, all, Target::Edit, {tab, tab, tab}},
        {Mode::AsTab, all, Target::Text, {ret, enter, tab}},
        {Mode::AsTab, all, Target::Window, {tab, tab, tab}},
        {Mode::AsTab, all, Target::Other, {ret, enter, esc}},
        {Mode::Drop, all, Target::Edit, {}},
        {Mode::Drop, all, Target::Text, {ret, enter}},
        {Mode::Drop, all, Target::Window, {}},
        {Mode::Drop, {Qt::Key_Escape}, Target::Edit, {ret, enter}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << ", target " << int(c.target) << ", keys "
                                        << c.keys.size());
        KeyHost host;
        new DialogKeyFilter(&host.window, c.mode, c.keys);
        QWidget* const targets[] = {host.edit, host.text, &host.window, &host.other};
        EXPECT_EQ(keysReaching(targets[static_cast<int>(c.target)]), c.reached);
        // Other keys always pass.
        auto* recorder = new KeyRecorder(host.edit);
        QTest::keyClick(host.edit, Qt::Key_A);
        EXPECT_EQ(recorder->keys, std::vector<int>{Qt::Key_A});
        EXPECT_EQ(host.edit->text(), QStringLiteral("a"));
    }
}

// Whichever rule was installed first, a panel's own rule decides for the panel's widgets.
TEST(DialogKeyFilter, APanelWithItsOwnRuleDecidesForItself)
{
    using Mode = DialogKeyFilter::Mode;
    for (const bool panelFirst : {true, false}) {
        SCOPED_TRACE(panelFirst);
        KeyHost host;
        if (panelFirst)
            new DialogKeyFilter(host.panel, Mode::Drop);
        new DialogKeyFilter(&host.window, Mode::AsTab);
        if (!panelFirst)
            new DialogKeyFilter(host.panel, Mode::Drop);
        EXPECT_EQ(keysReaching(host.panelEdit), std::vector<int>{});
        EXPECT_EQ(keysReaching(host.panel), std::vector<int>{});
        EXPECT_EQ(keysReaching(host.edit), (std::vector<int>{Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab}));
    }
}

class DebugWindowKeysTest : public WindowTestEnv {
protected:
    std::unique_ptr<DebugWindow> open(int kind)
    {
        SelectedEndpoints = {indexOf(0x01), indexOf(0x81)};
        DebugWindowArgs args;
        args.bufferDirectory = QString::fromStdString(dir.path().string());
        args.captureFolderName = QStringLiteral("keys");
        std::unique_ptr<DebugWindow> window(CreateDebugWindow(kind, nullptr, args));
        window->resize(window->initialClientSize());
        window->show();
        return window;
    }
};

TEST_F(DebugWindowKeysTest, EnterAndEscapeMoveTheFocusOnInEveryEdit)
{
    const std::vector<int> tabs = {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab};
    for (const int kind : {kDebugWindowControl, kDebugWindowIn, kDebugWindowOut, kDebugWindowMulti, kDebugWindowFlow}) {
        SCOPED_TRACE(kind);
        auto window = open(kind);
        const CDlg_RWFlow* taskPanel = window->findChild<CDlg_RWFlow*>();
        int edits = 0;
        for (QLineEdit* edit : window->findChildren<QLineEdit*>()) {
            if (taskPanel && taskPanel->isAncestorOf(edit))
                continue;
            ++edits;
            EXPECT_EQ(keysReaching(edit), tabs) << edit->objectName().toStdString();
        }
        EXPECT_GT(edits, 0);
        EXPECT_TRUE(window->isVisible());
    }
}

TEST_F(DebugWindowKeysTest, TheSendTextKeepsEnterForItsLineBreak)
{
    for (const int kind : {kDebugWindowOut, kDebugWindowMulti}) {
        SCOPED_TRACE(kind);
        auto window = open(kind);
        auto* text = window->findChild<QPlainTextEdit*>();
        ASSERT_NE(text, nullptr);
        text->setFocus();
        const qsizetype breaks = text->toPlainText().count(QLatin1Char('\n'));
        EXPECT_EQ(keysReaching(text), (std::vector<int>{Qt::Key_Return, Qt::Key_Enter, Qt::Key_Tab}));
        EXPECT_EQ(text->toPlainText().count(QLatin1Char('\n')), breaks + 2);
    }
}

TEST_F(DebugWindowKeysTest, TheFlowTaskPanelDropsEnterAndEscape)
{
    auto window = open(kDebugWindowFlow);
    auto* taskPanel = window->findChild<CDlg_RWFlow*>();
    ASSERT_NE(taskPanel, nullptr);
    auto* start = taskPanel->findChild<QPushButton*>(QStringLiteral("startButton"));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(keysReaching(start), std::vector<int>{});
    EXPECT_EQ(keysReaching(taskPanel), std::vector<int>{});
    EXPECT_TRUE(window->isVisible());
}

} // namespace
} // namespace valkyn
