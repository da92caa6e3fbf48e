#pragma once
// The About box: the program's name, icon and version, two lines about the maker and a link to
// the maker's contact page.
#include <QDialog>

class QPushButton;

namespace valkyn {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    // The contact page the link opens, by the interface language.
    static QString contactAddress();
    QPushButton* linkButton() const { return link_; }

private:
    QPushButton* link_;
};

} // namespace valkyn
