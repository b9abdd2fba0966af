// The program icon, drawn.
#include "app/qt/pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace rotulana::qt {
namespace {

QImage Canvas(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

} // namespace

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

} // namespace rotulana::qt
