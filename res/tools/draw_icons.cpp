// Draws the program's images into res/images. Not part of the build: run it again only when an
// image changes (see the command at the end of this file).
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <functional>

namespace {

// The palette the images share; the drawing helpers take one of these as a parameter, and
// window_top and the program icon each add one colour of their own.
const QColor kBlue(0x2d, 0x6c, 0xc0);
const QColor kDarkBlue(0x1c, 0x3f, 0x7a);
const QColor kGreen(0x2f, 0x9e, 0x44);
const QColor kOrange(0xe0, 0x7b, 0x1a);
const QColor kGrey(0x60, 0x66, 0x70);
const QColor kLight(0xe8, 0xee, 0xf6);

using Painter = std::function<void(QPainter&, double)>; // s: scale from a 24-unit grid

// Makes a transparent square image of `size` pixels and lets `paint` draw on it in grid units: at
// 24 pixels s is 1, at 128 it is 128 / 24, about 5.33, so one drawing serves every size.
QImage draw(int size, const Painter& paint)
{
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p, size / 24.0);
    return img;
}

// A plug body 14 x 9 units with two white contacts and a grey stem below, all in grid units times
// s; it leaves no pen and a grey brush, so callers set both before drawing on.
void usbPlug(QPainter& p, double s, QColor c)
{
    p.setPen(QPen(c.darker(130), 1.2 * s));
    p.setBrush(c);
    p.drawRoundedRect(QRectF(5 * s, 9 * s, 14 * s, 9 * s), 1.5 * s, 1.5 * s);
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(8 * s, 11.5 * s, 2.5 * s, 2.5 * s));
    p.drawRect(QRectF(13.5 * s, 11.5 * s, 2.5 * s, 2.5 * s));
    p.setBrush(kGrey);
    p.drawRect(QRectF(10 * s, 18 * s, 4 * s, 4 * s));
}

// A white frame with a title bar 3.5 units high along its top edge in the given colour; the
// rectangle comes already scaled, only the bar height and pen width use s.
void window(QPainter& p, QRectF r, double s, QColor title)
{
    p.setPen(QPen(kGrey, 1.0 * s));
    p.setBrush(Qt::white);
    p.drawRect(r);
    p.setPen(Qt::NoPen);
    p.setBrush(title);
    p.drawRect(QRectF(r.left(), r.top(), r.width(), 3.5 * s));
}

// A round-capped line with a filled triangular head at `to`, whose sides are 4 units long and lie
// 0.5 radian either side of the reversed line. From (0,0) to (10,0) at s = 1, a is 0 and the
// head's corners are about (6.49, 1.92) and (6.49, -1.92).
void arrow(QPainter& p, QPointF from, QPointF to, double s, QColor c)
{
    p.setPen(QPen(c, 2.0 * s, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(from, to);
    const double a = std::atan2(to.y() - from.y(), to.x() - from.x());
    QPainterPath head;
    head.moveTo(to);
    head.lineTo(to - QPointF(std::cos(a - 0.5) * 4 * s, std::sin(a - 0.5) * 4 * s));
    head.lineTo(to - QPointF(std::cos(a + 0.5) * 4 * s, std::sin(a + 0.5) * 4 * s));
    head.closeSubpath();
    // Drawn without a pen, the head is just the filled triangle; the painter is left with no pen
    // and a brush of c.
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(head);
}

// Paths are relative to the working directory, which the command at the end makes res/, so the
// images land in res/images.
void save(const QImage& img, const char* name)
{
    img.save(QStringLiteral("images/") + QLatin1String(name));
}

} // namespace

int main(int argc, char** argv)
{
    // The application object exists for the whole run; the command at the end runs it on the
    // offscreen platform, so no display is needed.
    QGuiApplication app(argc, argv);

    // Tool bar, 24 x 24.
    save(draw(24,
              [](QPainter& p, double s) {
                  usbPlug(p, s, kBlue);
                  p.setPen(QPen(kDarkBlue, 1.6 * s));
                  p.setBrush(Qt::NoBrush);
                  p.drawEllipse(QRectF(12 * s, 1 * s, 10 * s, 10 * s));
                  p.drawLine(QPointF(20.5 * s, 9.5 * s), QPointF(23 * s, 12 * s));
              }),
         "select_device.png");
    save(draw(24,
              [](QPainter& p, double s) {
                  window(p, QRectF(2 * s, 3 * s, 20 * s, 18 * s), s, kBlue);
                  arrow(p, QPointF(7 * s, 16 * s), QPointF(17 * s, 11 * s), s, kGreen);
              }),
         "single_endpoint.png");
    save(draw(24,
              [](QPainter& p, double s) {
                  window(p, QRectF(2 * s, 3 * s, 20 * s, 18 * s), s, kBlue);
                  arrow(p, QPointF(5 * s, 11 * s), QPointF(18 * s, 11 * s), s, kOrange);
                  arrow(p, QPointF(19 * s, 17 * s), QPointF(6 * s, 17 * s), s, kGreen);
              }),
         "multi_endpoint.png");
    save(draw(24,
              [](QPainter& p, double s) {
                  // Three stacked blocks 7 units apart, at y = 3, 10 and 17, the middle one
                  // orange, beside a downward arrow.
                  for (int i = 0; i < 3; ++i) {
                      p.setPen(QPen(kGrey, 1 * s));
                      p.setBrush(i == 1 ? kOrange : kBlue);
                      p.drawRoundedRect(QRectF(3 * s, (3 + i * 7) * s, 11 * s, 4.5 * s), 1 * s, 1 * s);
                  }
                  arrow(p, QPointF(18 * s, 4 * s), QPointF(18 * s, 20 * s), s, kGreen);
              }),
         "flow.png");
    save(draw(24,
              [](QPainter& p, double s) {
                  p.setPen(QPen(kGrey, 1 * s));
                  p.setBrush(Qt::white);
                  p.drawRect(QRectF(2 * s, 3 * s, 9 * s, 12 * s));
                  p.drawRect(QRectF(13 * s, 9 * s, 9 * s, 12 * s));
                  p.setPen(QPen(kBlue, 1.2 * s));
                  for (int i = 0; i < 3; ++i) {
                      p.drawLine(QPointF(4 * s, (6 + i * 3) * s), QPointF(9 * s, (6 + i * 3) * s));
                      p.drawLine(QPointF(15 * s, (12 + i * 3) * s), QPointF(20 * s, (12 + i * 3) * s));
                  }
                  arrow(p, QPointF(7 * s, 18 * s), QPointF(11.5 * s, 21 * s), s, kOrange);
                  arrow(p, QPointF(17 * s, 6 * s), QPointF(12.5 * s, 3.5 * s), s, kGreen);
              }),
         "loop_test.png");
    save(draw(24,
              [](QPainter& p, double s) {
                  window(p, QRectF(3 * s, 2 * s, 18 * s, 9 * s), s, kBlue);
                  window(p, QRectF(3 * s, 13 * s, 18 * s, 9 * s), s, kBlue);
              }),
         "tile_horizontal.png");
    save(draw(24,
              [](QPainter& p, double s) {
                  window(p, QRectF(2 * s, 3 * s, 9 * s, 18 * s), s, kBlue);
                  window(p, QRectF(13 * s, 3 * s, 9 * s, 18 * s), s, kBlue);
              }),
         "tile_vertical.png");
    save(draw(24,
              [](QPainter& p, double s) {
                  window(p, QRectF(2 * s, 7 * s, 15 * s, 14 * s), s, kGrey);
                  p.setPen(QPen(kDarkBlue, 1 * s));
                  p.setBrush(QColor(0xd9, 0x3a, 0x3a));
                  p.drawEllipse(QRectF(14 * s, 1 * s, 8 * s, 8 * s));
                  p.setPen(QPen(kGrey, 1.8 * s, Qt::SolidLine, Qt::RoundCap));
                  p.drawLine(QPointF(18 * s, 9 * s), QPointF(16 * s, 15 * s));
              }),
         "window_top.png");
    save(draw(24,
              [](QPainter& p, double s) {
                  QPainterPath gear;
                  const QPointF c(12 * s, 12 * s);
                  // Sixteen corners 22.5 degrees apart, on a radius of 10 units at even i and 7 at
                  // odd i, make eight teeth; i = 0 starts at angle 0, the point (22 s, 12 s).
                  for (int i = 0; i < 16; ++i) {
                      const double a = i * M_PI / 8;
                      const double r = (i % 2 ? 7.0 : 10.0) * s;
                      const QPointF pt = c + QPointF(std::cos(a) * r, std::sin(a) * r);
                      if (i == 0)
                          gear.moveTo(pt);
                      else
                          gear.lineTo(pt);
                  }
                  gear.closeSubpath();
                  p.setPen(QPen(kDarkBlue, 1 * s));
                  p.setBrush(kBlue);
                  p.drawPath(gear);
                  // The hub is filled white and still outlined by the dark blue pen set for the
                  // gear.
                  p.setBrush(Qt::white);
                  p.drawEllipse(c, 3.5 * s, 3.5 * s);
              }),
         "settings.png");
    save(draw(24,
              [](QPainter& p, double s) {
                  p.setPen(QPen(kDarkBlue, 1 * s));
                  p.setBrush(kBlue);
                  p.drawEllipse(QRectF(2 * s, 2 * s, 20 * s, 20 * s));
                  p.setPen(Qt::NoPen);
                  p.setBrush(Qt::white);
                  p.drawEllipse(QRectF(10.5 * s, 5.5 * s, 3 * s, 3 * s));
                  p.drawRoundedRect(QRectF(10.5 * s, 10 * s, 3 * s, 9 * s), 1 * s, 1 * s);
              }),
         "about.png");

    // Program icon.
    for (int size : {32, 64, 128}) {
        // The same drawing at three sizes: s is 32 / 24, 64 / 24 and 128 / 24, and the files are
        // named valkyn_32.png, valkyn_64.png and valkyn_128.png.
        QImage img = draw(size, [](QPainter& p, double s) {
            p.setPen(Qt::NoPen);
            p.setBrush(kDarkBlue);
            p.drawRoundedRect(QRectF(1 * s, 1 * s, 22 * s, 22 * s), 4 * s, 4 * s);
            QPainterPath v;
            // A seven-corner V: two arms 4 units wide at the top meet inside at (12, 14) and end
            // in a base from x = 10 to 14 at y = 19.
            v.moveTo(5 * s, 5 * s);
            v.lineTo(9 * s, 5 * s);
            v.lineTo(12 * s, 14 * s);
            v.lineTo(15 * s, 5 * s);
            v.lineTo(19 * s, 5 * s);
            v.lineTo(14 * s, 19 * s);
            v.lineTo(10 * s, 19 * s);
            v.closeSubpath();
            p.setBrush(QColor(0xff, 0xc2, 0x33));
            p.drawPath(v);
        });
        img.save(QStringLiteral("images/valkyn_%1.png").arg(size));
    }

    // Device tree strip, six 16 x 16 images on black (the mask colour): device, default control
    // endpoint, configuration, interface, IN endpoint, OUT endpoint.
    QImage strip(96, 16, QImage::Format_ARGB32);
    // The strip is 96 pixels wide, six cells of 16, and filled opaque rather than transparent
    // because black is the mask colour.
    strip.fill(Qt::black);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    // The plug helper and the arrows' widths take s, which shrinks the 24-unit grid to 16 pixels;
    // every other coordinate in the cells is in pixels.
    const double s = 16.0 / 24.0;
    // Each cell shifts the origin 16 pixels per index and saves and restores the painter around
    // its drawing, so neither the shift nor a pen or brush it sets reaches the next cell.
    auto cell = [&](int i, const std::function<void()>& f) {
        p.save();
        p.translate(i * 16, 0);
        f();
        p.restore();
    };
    cell(0, [&] { usbPlug(p, s, kBlue); });
    cell(1, [&] {
        p.setPen(QPen(kLight, 1));
        p.setBrush(kGrey);
        p.drawEllipse(QRectF(2, 2, 12, 12));
        p.setPen(QPen(Qt::white, 1.6));
        p.drawLine(QPointF(5, 8), QPointF(11, 8));
        p.drawLine(QPointF(8, 5), QPointF(8, 11));
    });
    cell(2, [&] {
        p.setPen(QPen(kLight, 1));
        p.setBrush(kOrange);
        p.drawRoundedRect(QRectF(2, 3, 12, 10), 2, 2);
        p.setPen(QPen(Qt::white, 1.2));
        p.drawLine(QPointF(4.5, 6.5), QPointF(11.5, 6.5));
        p.drawLine(QPointF(4.5, 9.5), QPointF(11.5, 9.5));
    });
    cell(3, [&] {
        p.setPen(QPen(kLight, 1));
        p.setBrush(kBlue);
        p.drawRect(QRectF(2.5, 2.5, 11, 11));
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        p.drawRect(QRectF(5, 5, 6, 6));
    });
    cell(4, [&] {
        // The IN endpoint points left, away from a bar at its right edge, and the OUT cell mirrors
        // it; with scale 1.2 s = 0.8 the line is 1.6 pixels wide and the head's sides 3.2 pixels.
        arrow(p, QPointF(14, 8), QPointF(3, 8), 1.2 * s, kGreen);
        p.setPen(QPen(kLight, 1.2));
        p.drawLine(QPointF(14, 3), QPointF(14, 13));
    });
    cell(5, [&] {
        arrow(p, QPointF(2, 8), QPointF(13, 8), 1.2 * s, kOrange);
        p.setPen(QPen(kLight, 1.2));
        p.drawLine(QPointF(2, 3), QPointF(2, 13));
    });
    p.end();
    strip.save(QStringLiteral("images/device_tree.png"));
    return 0;
}
// Build and run from res/:
//   g++ -std=c++20 -fPIC tools/draw_icons.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_icons
//   QT_QPA_PLATFORM=offscreen /tmp/draw_icons
