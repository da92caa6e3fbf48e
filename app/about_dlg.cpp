/*
 * Builds the About box as a row of three parts: the icon, a column of texts ending in a flat
 * button styled as a link, and a vertical OK box. The button opens whichever page contactAddress
 * picks at the moment it is clicked, and OK closes the dialog through accept.
 */
#include "app/about_dlg.h"

#include "engine/app_folders.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace valkyn {

// Picks one of two pages by bIsChinese, which is read at each call, so each click follows the flag
// as it stands then.
QString CAboutDlg::contactAddress()
{
    return bIsChinese ? QStringLiteral("https://www.tarvo.cn/contact")
                      : QStringLiteral("https://www.tarvo.com/contact");
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("AboutDlg"));
    setWindowTitle(QStringLiteral("Valkyn"));
    auto* layout = new QHBoxLayout(this);
    auto* icon = new QLabel(this);
    icon->setPixmap(QPixmap(QStringLiteral(":/images/valkyn_64.png")));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon);

    auto* texts = new QVBoxLayout;
    auto* name = new QLabel(QStringLiteral("Valkyn,V110"), this);
    QFont f = name->font();
    f.setBold(true);
    name->setFont(f);
    texts->addWidget(name);
    texts->addWidget(new QLabel(QStringLiteral("KX770/KX790 USB 设备端点调试工具"), this));
    texts->addWidget(new QLabel(QStringLiteral("Copyright (C) Tarvo. 保留所有权利。"), this));

    auto* row = new QHBoxLayout;
    link_ = new QPushButton(QStringLiteral("联系我们"), this);
    link_->setObjectName(QStringLiteral("ContactLink"));
    link_->setFlat(true);
    link_->setCursor(Qt::PointingHandCursor);
    link_->setToolTip(QStringLiteral("Visit Tarvo site"));
    // The colour comes from the palette's link role and the border is dropped, so the flat button
    // reads as a hyperlink in any theme.
    link_->setStyleSheet(
        QStringLiteral("QPushButton { color: palette(link); text-decoration: underline; border: none; }"));
    // A fixed size policy plus adjustSize keep the button only as wide as its text; the stretch
    // added after it in the row takes the rest of the width.
    link_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    link_->adjustSize();
    // The lambda captures nothing because contactAddress is static.
    connect(link_, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(QUrl(contactAddress())); });
    row->addWidget(link_);
    row->addStretch(1);
    texts->addLayout(row);
    texts->addStretch(1);
    layout->addLayout(texts, 1);

    // The OK box is vertical and sits right of the texts; its accepted signal closes the dialog
    // with accept.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, Qt::Vertical, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

} // namespace valkyn
