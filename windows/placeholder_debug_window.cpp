#include "windows/placeholder_debug_window.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace valkyn {

QString PlaceholderDebugWindow::kindName(int kind)
{
    // An unknown kind gives an empty name, so the heading is then blank.
    switch (kind) {
    case kDebugWindowControl: return QStringLiteral("控制传输调试窗口");
    case kDebugWindowIn: return QStringLiteral("IN 端点调试窗口");
    case kDebugWindowOut: return QStringLiteral("OUT 端点调试窗口");
    case kDebugWindowMulti: return QStringLiteral("多端点调试窗口");
    case kDebugWindowFlow: return QStringLiteral("批量收发窗口");
    default: return QString();
    }
}

PlaceholderDebugWindow::PlaceholderDebugWindow(int kind, QWidget* parent, const DebugWindowArgs& args)
    : DebugWindow(parent), kind_(kind), args_(args)
{
    setObjectName(QStringLiteral("PlaceholderDebugWindow"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(kindName(kind), this);
    QFont f = heading->font();
    f.setPointSizeF(f.pointSizeF() * 1.4);
    f.setBold(true);
    heading->setFont(f);
    layout->addWidget(heading);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto* body = new QLabel(this);
    body->setObjectName(QStringLiteral("placeholderText"));
    // Plain-text format keeps a title holding markup characters from being rendered as rich text.
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QString text = QStringLiteral("该调试窗口尚未在本版本中提供。\n\n窗口标题：%1").arg(args.title);
    // The capture line appears only when a folder name is given; the folder is joined to the
    // buffer directory by a slash.
    if (!args.captureFolderName.isEmpty())
        text += QStringLiteral("\n捕获目录：%1/%2").arg(args.bufferDirectory, args.captureFolderName);
    body->setText(text);
    layout->addWidget(body);
    layout->addStretch(1);
}

} // namespace valkyn
