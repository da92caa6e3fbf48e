// The endpoint selection dialogs on the emulated devices: their item texts, the window kind and
// the endpoint set they leave, nothing stored without a choice, and a real window opened from the
// main frame's command.
#include "app_test_env.h"

#include "app/endpoint_select_dlg.h"
#include "app/talvix_doc.h"
#include "app/talvix_view.h"
#include "windows/debug_window.h"

#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::AppTestEnv;

// Collects a combo box's item texts in order; an empty combo gives an empty list.
QStringList items(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

TEST(EndpointSelection, ItemTexts)
{
    struct Case {
        int number, type, direction;
        const char* text;
    };
    // These cases give the code mapping: type 0 Control, 1 Isochronous, 2 Bulk, 3 Interrupt;
    // direction 0 OUT, 1 IN, 3 OUT/IN.
    for (const Case& c : {Case{2, 2, 0, "EP: 2 - Bulk - OUT"}, Case{1, 3, 1, "EP: 1 - Interrupt - IN"},
                          Case{0, 0, 3, "EP: 0 - Control - OUT/IN"}, Case{5, 1, 0, "EP: 5 - Isochronous - OUT"}})
        EXPECT_EQ(endpointItemText(c.number, c.type, c.direction), QString::fromUtf8(c.text));
}

TEST(EndpointSelection, SingleDialogListsEveryEndpointAndChoosesTheKindByItsText)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    // The control endpoint is listed last, after the OUT and IN pairs.
    const QStringList expected = {QStringLiteral("EP: 1 - Bulk - OUT"), QStringLiteral("EP: 1 - Bulk - IN"),
                                  QStringLiteral("EP: 2 - Interrupt - OUT"), QStringLiteral("EP: 2 - Interrupt - IN"),
                                  QStringLiteral("EP: 0 - Control - OUT/IN")};
    struct Case {
        int item;
        int kind;
    };
    // The interrupt OUT endpoint's text holds "Interrupt", which has no upper-case "IN".
    for (const Case& c : {Case{0, kDebugWindowOut}, Case{1, kDebugWindowIn}, Case{2, kDebugWindowOut},
                          Case{3, kDebugWindowIn}, Case{4, kDebugWindowControl}}) {
        SCOPED_TRACE(c.item);
        // A new dialog for each case, so each one starts at item 0, as checked below.
        SingleEndpSelDlg dialog;
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("选择需要调试的端点"));
        EXPECT_EQ(items(dialog.combo()), expected);
        EXPECT_EQ(dialog.combo()->currentIndex(), 0);
        dialog.combo()->setCurrentIndex(c.item);
        // OnOK is called directly without running the dialog, and it still sets the Accepted
        // result.
        dialog.OnOK();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(DebugWindowKind, c.kind);
        // The stored set holds the item's data, which is a model index, not the combo position.
        EXPECT_EQ(SelectedEndpoints, std::set<int>{dialog.combo()->itemData(c.item).toInt()});
    }
}

TEST(EndpointSelection, MultiDialogListsOutAndInApartAndGivesBothIndices)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    MulEndpSelDlg dialog;
    EXPECT_EQ(items(dialog.outCombo()),
              (QStringList{QStringLiteral("EP: 1 - Bulk - OUT"), QStringLiteral("EP: 2 - Interrupt - OUT")}));
    EXPECT_EQ(items(dialog.inCombo()),
              (QStringList{QStringLiteral("EP: 1 - Bulk - IN"), QStringLiteral("EP: 2 - Interrupt - IN")}));
    // Picks the second OUT item; the IN combo stays on its first item. OK is clicked with the
    // mouse to go through the button's connection.
    dialog.outCombo()->setCurrentIndex(1);
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(DebugWindowKind, kDebugWindowMulti);
    ASSERT_EQ(SelectedEndpoints.size(), 2u);
    std::set<int> directions;
    // Checks for one endpoint of each direction rather than for exact indices.
    for (int index : SelectedEndpoints)
        directions.insert(DevInfoModel::instance().getEndpoint(index)->direction);
    EXPECT_EQ(directions, (std::set<int>{kEndpointOut, kEndpointIn}));
}

TEST(EndpointSelection, WithoutAChoiceNothingIsStored)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    // Preset values that must survive both dialogs when no choice is made.
    SelectedEndpoints = {3};
    DebugWindowKind = kDebugWindowIn;
    {
        SingleEndpSelDlg dialog;
        dialog.combo()->clear();
        dialog.OnOK();
        EXPECT_FALSE(dialog.stored());
    }
    {
        MulEndpSelDlg dialog;
        // The dialog is shown so that isVisible can prove OnOK did not close it.
        dialog.show();
        // An empty IN combo alone is enough for OnOK to refuse.
        dialog.inCombo()->clear();
        dialog.OnOK();
        EXPECT_FALSE(dialog.stored());
        EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";
    }
    EXPECT_EQ(SelectedEndpoints, std::set<int>{3});
    EXPECT_EQ(DebugWindowKind, kDebugWindowIn);

    // Through the command: a dialog closed without a choice opens no window.
    installEndpointSelectionHooks();
    // This replaces running the dialog modally. A single-endpoint dialog is emptied and OKed; any
    // other dialog is left untouched. The dialog's result is what the command receives.
    ui::setModalRunner([](QDialog& d) {
        if (auto* single = qobject_cast<SingleEndpSelDlg*>(&d)) {
            single->combo()->clear();
            single->OnOK();
        }
        return d.result();
    });
    env.app->OnSingleEndpointDebug();
    EXPECT_TRUE(CTalvixDoc::all().empty());
}

TEST(EndpointSelection, TheCommandsOpenRealWindowsOnTheChosenEndpoints)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    installEndpointSelectionHooks();
    env.frame()->updateCommandStates();
    // Item 1 of the single dialog is the bulk IN endpoint, which gives the title and window kind
    // checked below.
    int item = 1;
    ui::setModalRunner([&](QDialog& d) {
        if (auto* single = qobject_cast<SingleEndpSelDlg*>(&d)) {
            single->combo()->setCurrentIndex(item);
            single->OnOK();
        }
        return d.result();
    });
    env.app->OnSingleEndpointDebug();
    ASSERT_EQ(CTalvixDoc::all().size(), 1u);
    EXPECT_EQ(CTalvixDoc::all()[0]->GetTitle(), QStringLiteral("EP: 1 Bulk IN"));
    EXPECT_EQ(CTalvixDoc::all()[0]->view()->debugWindow()->kind(), kDebugWindowIn);
}

} // namespace
} // namespace valkyn
