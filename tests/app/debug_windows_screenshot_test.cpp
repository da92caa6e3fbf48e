// Renders the debug windows, their panels and the endpoint selection dialogs with the CJK font in
// both languages, at scale 1 and 1.5, into PNG files under the build folder (screenshots/), to be
// looked at. The test itself checks that no text of a button, box or label is cut off.
#include "app_test_env.h"

#include "app/endpoint_select_dlg.h"
#include "display/widgets/hex_edit.h"
#include "tests/support/qt/find_widget.h"
#include "windows/debug/dialog_control.h"
#include "windows/debug/dialog_debug_in.h"
#include "windows/debug/dialog_debug_out.h"
#include "windows/panels/dlg_rev_area.h"
#include "windows/panels/dlg_send_area.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace valkyn {
namespace {

using test::AppTestEnv;

// Returns the screenshots folder beside the test executable and creates it on every call. mkpath
// also succeeds when the folder already exists. Its result is ignored, so a folder that cannot be
// made only shows up as a failed save in render.
QString shotDir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir;
}

// Every visible button, box and label shows its whole text.
void expectNoClippedTexts(QWidget& root, const QString& name)
{
    // Only buttons that would be visible while root is shown, and that have text, are checked. A
    // button counts as cut off when it is narrower than its minimum size hint; for example, a
    // 60-pixel button whose hint asks for 72 fails, and the message names the widget and its text.
    for (QAbstractButton* b : root.findChildren<QAbstractButton*>()) {
        if (!b->isVisibleTo(&root) || b->text().isEmpty())
            continue;
        EXPECT_GE(b->width(), b->minimumSizeHint().width()) << name.toStdString() << ": " << b->text().toStdString();
    }
    for (QLabel* l : root.findChildren<QLabel*>()) {
        // Word-wrapped labels are skipped because they may break their text over lines. Every
        // other label must be at least as wide as the pixel advance of its text in its own font.
        if (!l->isVisibleTo(&root) || l->text().isEmpty() || l->wordWrap())
            continue;
        EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text()))
            << name.toStdString() << ": " << l->text().toStdString();
    }
}

void render(QWidget& widget, const QString& name)
{
    // Only dialogs are shrunk or grown to their size hint; other widgets keep the size the caller
    // gave them.
    if (qobject_cast<QDialog*>(&widget))
        widget.adjustSize(); // a dialog opens at its size hint
    // expandedTo grows each dimension on its own and never shrinks it: 640x240 with a hint of
    // 700x200 becomes 700x240.
    widget.resize(widget.size().expandedTo(widget.minimumSizeHint()));
    widget.show();
    // Lets the layouts settle after show, before the widths are measured.
    QCoreApplication::processEvents();
    expectNoClippedTexts(widget, name);
    for (const double scale : {1.0, 1.5}) {
        // The image holds scale times as many pixels, and the device pixel ratio makes the painter
        // use the widget's logical coordinates. At 1.5, a 640x240 widget gives a 960x360 image.
        QImage image((QSizeF(widget.size()) * scale).toSize(), QImage::Format_ARGB32);
        image.setDevicePixelRatio(scale);
        // A new QImage holds uninitialised data, so it is filled before painting to give
        // see-through areas a white background.
        image.fill(Qt::white);
        QPainter painter(&image);
        widget.render(&painter);
        painter.end();
        // Exact comparison with 1.0 is enough here because the scales come from the literal list
        // above.
        const QString file = QStringLiteral("%1/%2_%3.png").arg(shotDir(), name, scale == 1.0 ? "x1" : "x1.5");
        EXPECT_TRUE(image.save(file)) << file.toStdString();
    }
}

// The bool parameter selects the language: true runs the environment and windows in Chinese, false
// in English.
class DebugWindowScreenshots : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The font file is registered before the QFont is made by family name; the returned id is
        // not checked.
        QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"));
        // Kept so TearDown can restore the application-wide font for the tests that follow in the
        // same process.
        savedFont = QApplication::font();
        QFont font(QStringLiteral("WenQuanYi Micro Hei"));
        font.setPointSize(9);
        QApplication::setFont(font);
        // The language is set on the environment before start.
        env.chinese = GetParam();
        ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
        bIsChinese = GetParam();
        // Each fixture's buffers go into its own temporary directory.
        args.bufferDirectory = QString::fromStdString(dir.path().string());
        args.captureFolderName = QStringLiteral("shot");
    }
    void TearDown() override { QApplication::setFont(savedFont); }
    QString suffix() const { return GetParam() ? QStringLiteral("_zh") : QStringLiteral("_en"); }
    // Linear search of the device model. It returns the model index of the endpoint with this
    // number and direction, or -1 when no entry matches or getEndpoint gives an empty result.
    int indexOf(int number, int direction)
    {
        auto& model = DevInfoModel::instance();
        for (int i = 0; i < model.getEndpointCount(); ++i)
            if (const auto e = model.getEndpoint(i); e && e->number == number && e->direction == direction)
                return i;
        return -1;
    }

    AppTestEnv env;
    test::TempDir dir{"valkyn-shots"};
    DebugWindowArgs args;
    QFont savedFont;
};

TEST_P(DebugWindowScreenshots, WindowsPanelsAndDialogs)
{
    // The selection is set before each window is built, and each block destroys its window before
    // the next selection is made.
    SelectedEndpoints = {indexOf(1, kEndpointIn)};
    {
        CDialogDebugIN in(nullptr, args);
        in.resize(in.initialClientSize());
        render(in, QStringLiteral("in_window") + suffix());
    }
    SelectedEndpoints = {indexOf(1, kEndpointOut)};
    {
        CDialogDebugOUT out(nullptr, args);
        out.resize(out.initialClientSize());
        render(out, QStringLiteral("out_window") + suffix());
    }
    // The control window gets the model's last endpoint index.
    SelectedEndpoints = {DevInfoModel::instance().getEndpointCount() - 1};
    {
        CDialogControl control(nullptr, args);
        control.resize(control.initialClientSize());
        // A data phase whose text column holds two-byte characters and bytes that make none.
        const std::uint8_t data[] = {0x41, 0x80, 0x42, 0x81, 0x43, 0xFF, 0x44, 0xF0,
                                     0x45, 0x32, 0x46, 0x82, 0x47, 0x20, 0x48, 0x0A};
        control.dataEditor()->SetData(data, int(sizeof data), -1);
        render(control, QStringLiteral("control_window") + suffix());
    }
    // With an empty selection, the IN window is shown with no endpoint.
    SelectedEndpoints.clear();
    {
        CDialogDebugIN none(nullptr, args);
        none.resize(none.initialClientSize());
        render(none, QStringLiteral("in_window_no_endpoint") + suffix());
    }
    {
        CDlg_RevArea flow(nullptr, args.bufferDirectory, QStringLiteral("flow"));
        flow.SetFlowMode();
        // Panels have no initial client size, so a fixed 640x240 is given.
        flow.resize(640, 240);
        render(flow, QStringLiteral("receive_panel_flow") + suffix());
    }
    {
        CDlg_SendArea send(nullptr);
        // The file-row button, found by its object name, is clicked first so that the shot shows
        // the panel in that state.
        QTest::mouseClick(test::findWidget<QPushButton>(&send, "fileRowButton"), Qt::LeftButton);
        send.resize(640, 240);
        render(send, QStringLiteral("send_panel_file_row") + suffix());
    }
    {
        // The selection dialogs get no size here; render gives them their size hint.
        SingleEndpSelDlg single;
        render(single, QStringLiteral("single_endpoint_select") + suffix());
    }
    {
        MulEndpSelDlg multi;
        render(multi, QStringLiteral("multi_endpoint_select") + suffix());
    }
}

// The name generator turns the bool into the "Chinese" and "English" suffixes of the test names.
INSTANTIATE_TEST_SUITE_P(Languages, DebugWindowScreenshots, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("Chinese") : std::string("English"); });

} // namespace
} // namespace valkyn
