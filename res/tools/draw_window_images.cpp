// Draws the images of the flow window's task panel into res/images/windows: the task list's run
// arrow (80 x 64) and the add, edit and delete images in seven sizes. Not part of the build: run it
// again only when an image changes (see the command at the end of this file).
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace {

const QColor kBlue(0x2d, 0x6c, 0xc0);
const QColor kDarkBlue(0x1c, 0x3f, 0x7a);

using Painter = std::function<void(QPainter&, double)>; // s: scale from a 24-unit grid

QImage draw(int width, int height, double s, const Painter& paint)
{
    QImage img(width, height, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p, s);
    return img;
}

void plus(QPainter& p, double s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawEllipse(QRectF(2 * s, 2 * s, 20 * s, 20 * s));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(10.5 * s, 6 * s, 3 * s, 12 * s), 1 * s, 1 * s);
    p.drawRoundedRect(QRectF(6 * s, 10.5 * s, 12 * s, 3 * s), 1 * s, 1 * s);
}

void pen(QPainter& p, double s)
{
    p.setPen(QPen(kBlue, 1.6 * s));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(3 * s, 5 * s, 15 * s, 15 * s), 2 * s, 2 * s);
    QPainterPath body;
    body.moveTo(9 * s, 16 * s);
    body.lineTo(10 * s, 12 * s);
    body.lineTo(19 * s, 3 * s);
    body.lineTo(22 * s, 6 * s);
    body.lineTo(13 * s, 15 * s);
    body.closeSubpath();
    p.setPen(QPen(kDarkBlue, 1 * s));
    p.setBrush(kBlue);
    p.drawPath(body);
}

void bin(QPainter& p, double s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawRoundedRect(QRectF(4 * s, 4.5 * s, 16 * s, 2.5 * s), 1 * s, 1 * s);
    p.drawRect(QRectF(9.5 * s, 2.5 * s, 5 * s, 2.5 * s));
    QPainterPath can;
    can.moveTo(5.5 * s, 8 * s);
    can.lineTo(18.5 * s, 8 * s);
    can.lineTo(17 * s, 21.5 * s);
    can.lineTo(7 * s, 21.5 * s);
    can.closeSubpath();
    p.drawPath(can);
    p.setPen(QPen(Qt::white, 1.3 * s, Qt::SolidLine, Qt::RoundCap));
    for (double x : {9.5, 12.0, 14.5})
        p.drawLine(QPointF(x * s, 10.5 * s), QPointF(x * s, 19 * s));
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    // A blue arrow curving to the right.
    draw(80, 64, 1.0, [](QPainter& p, double) {
        QPainterPath curve;
        curve.moveTo(14, 50);
        curve.cubicTo(14, 24, 30, 18, 52, 18);
        p.setPen(QPen(kBlue, 9, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawPath(curve);
        QPainterPath head;
        head.moveTo(70, 18);
        head.lineTo(48, 4);
        head.lineTo(48, 32);
        head.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(kBlue);
        p.drawPath(head);
    }).save(QStringLiteral("images/windows/list_arrow.png"));
    for (int size : {24, 32, 48, 64, 72, 80, 96}) {
        const double s = size / 24.0;
        draw(size, size, s, plus).save(QStringLiteral("images/windows/task_add_%1.png").arg(size));
        draw(size, size, s, pen).save(QStringLiteral("images/windows/task_edit_%1.png").arg(size));
        draw(size, size, s, bin).save(QStringLiteral("images/windows/task_delete_%1.png").arg(size));
    }
    return 0;
}
// Build and run from res/:
//   g++ -std=c++20 -fPIC tools/draw_window_images.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_window_images
//   mkdir -p images/windows && QT_QPA_PLATFORM=offscreen /tmp/draw_window_images
