// Vector drawings of the button pictures and the program icon.
#include "pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace rotulana {
namespace {

QImage Canvas(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void DrawPrinter(QPainter& p, const QColor& color, qreal s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    // Paper tray on top, body, paper coming out below.
    p.drawRect(QRectF(0.27 * s, 0.07 * s, 0.46 * s, 0.26 * s));
    p.drawRoundedRect(QRectF(0.07 * s, 0.33 * s, 0.86 * s, 0.37 * s), 0.07 * s, 0.07 * s);
    p.drawRect(QRectF(0.27 * s, 0.63 * s, 0.46 * s, 0.30 * s));
    p.setBrush(Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.drawRect(QRectF(0.33 * s, 0.70 * s, 0.34 * s, 0.035 * s));
    p.drawRect(QRectF(0.33 * s, 0.79 * s, 0.34 * s, 0.035 * s));
    p.drawEllipse(QPointF(0.80 * s, 0.44 * s), 0.035 * s, 0.035 * s);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

} // namespace

QPixmap PrinterPicture()
{
    QImage image = Canvas(30);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    DrawPrinter(p, QColor(250, 176, 5), 30);
    p.end();
    return QPixmap::fromImage(image);
}

QPixmap CheckPicture()
{
    QImage image = Canvas(48);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(250, 82, 82), 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    QPainterPath mark;
    mark.moveTo(8, 25);
    mark.lineTo(19, 36);
    mark.lineTo(40, 12);
    p.drawPath(mark);
    p.end();
    return QPixmap::fromImage(image);
}

QImage ProgramIconImage()
{
    QImage image = Canvas(32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 128, 128));
    p.drawRoundedRect(QRectF(0, 0, 32, 32), 6, 6);
    // A shipping label with a bar code.
    p.setBrush(Qt::white);
    p.drawRect(QRectF(7, 4, 18, 24));
    p.setBrush(Qt::black);
    const int bars[] = {2, 1, 1, 2, 1, 3, 1, 1, 2};
    qreal x = 9;
    for (int i = 0; i < 9; ++i) {
        if (i % 2 == 0)
            p.drawRect(QRectF(x, 16, bars[i], 9));
        x += bars[i];
    }
    p.drawRect(QRectF(9, 7, 10, 2));
    p.drawRect(QRectF(9, 11, 14, 2));
    p.end();
    return image;
}

} // namespace rotulana
