#pragma once
// The two endpoint selection dialogs for a new debug window. SingleEndpSelDlg chooses one endpoint
// of the debugged device (its text decides a control-transfer, IN or OUT window); MulEndpSelDlg
// chooses one OUT and one IN endpoint for a multi-endpoint window. On OK they leave their choice
// in SelectedEndpoints (and DebugWindowKind), but only once every look-up of the choice succeeded:
// a dialog closed without a choice leaves both as they were.
#include <QDialog>
#include <QString>

#include <optional>
#include <vector>

class QComboBox;
class QPushButton;

namespace valkyn {

// "EP: %d - %s - %s" of the number, the type name and "OUT", "IN" or "OUT/IN".
QString endpointItemText(int number, int type, int direction);

class SingleEndpSelDlg : public QDialog {
    Q_OBJECT
public:
    explicit SingleEndpSelDlg(QWidget* parent = nullptr);
    // Stores the choice and closes with OK; a dialog without a choice closes with Cancel.
    void OnOK();
    // True when OK stored a choice.
    bool stored() const { return stored_; }
    QComboBox* combo() const { return combo_; }
    QPushButton* okButton() const { return ok_; }

private:
    void fill();

    QComboBox* combo_ = nullptr;
    QPushButton* ok_ = nullptr;
    bool stored_ = false;
};

class MulEndpSelDlg : public QDialog {
    Q_OBJECT
public:
    explicit MulEndpSelDlg(QWidget* parent = nullptr);
    // Stores the two endpoints and closes with OK; without both choices the dialog stays open.
    void OnOK();
    bool stored() const { return stored_; }
    QComboBox* outCombo() const { return out_; }
    QComboBox* inCombo() const { return in_; }
    QPushButton* okButton() const { return ok_; }

private:
    void fill();

    QComboBox* out_ = nullptr;
    QComboBox* in_ = nullptr;
    QPushButton* ok_ = nullptr;
    std::vector<int> outMap_; // combo position -> endpoint index
    std::vector<int> inMap_;
    bool stored_ = false;
};

// Plugs both dialogs into the dialog hooks of the main frame's endpoint commands.
void installEndpointSelectionHooks();

} // namespace valkyn
