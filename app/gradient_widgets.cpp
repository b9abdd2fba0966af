// Painting of the gradient background and the gradient buttons.
#include "gradient_widgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>

namespace rotulana {
namespace {

constexpr int kRadius = 12;
constexpr int kInnerMargin = 2;
constexpr int kShadowBlur = 2;
constexpr int kPictureGap = 4;

QColor Mix(const QColor& a, const QColor& b, double t)
{
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// Radial fill whose centre is the middle of the area's bottom edge and whose edge
// colour reaches the area's top-left corner.
void FillRadial(QPainter& p, const QRectF& area, const QColor& centre, const QColor& edge)
{
    QPointF c(area.center().x(), area.bottom());
    qreal r = std::hypot(area.width() / 2, area.height());
    QRadialGradient g(c, r > 0 ? r : 1);
    g.setColorAt(0, centre);
    g.setColorAt(1, edge);
    p.fillRect(area, g);
}

// Box blur over the alpha of a premultiplied image, horizontal then vertical.
QImage Blurred(const QImage& src, int radius)
{
    QImage a = src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage b(a.size(), a.format());
    const int w = a.width(), h = a.height(), span = 2 * radius + 1;
    for (int pass = 0; pass < 2; ++pass) {
        const QImage& in = pass == 0 ? a : b;
        QImage& out = pass == 0 ? b : a;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int sum[4] = {0, 0, 0, 0};
                for (int k = -radius; k <= radius; ++k) {
                    int xx = pass == 0 ? std::clamp(x + k, 0, w - 1) : x;
                    int yy = pass == 0 ? y : std::clamp(y + k, 0, h - 1);
                    QRgb px = reinterpret_cast<const QRgb*>(in.constScanLine(yy))[xx];
                    sum[0] += qAlpha(px), sum[1] += qRed(px), sum[2] += qGreen(px), sum[3] += qBlue(px);
                }
                reinterpret_cast<QRgb*>(out.scanLine(y))[x] =
                    qRgba(sum[1] / span, sum[2] / span, sum[3] / span, sum[0] / span);
            }
        }
    }
    return a;
}

} // namespace

TGradient::TGradient(const QColor& start, const QColor& end, int steps, QWidget* parent)
    : QWidget(parent), m_start(start), m_end(end), m_steps(steps)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QColor TGradient::ColorAt(int x) const
{
    if (width() <= 0)
        return m_start;
    int band = std::clamp(x * m_steps / width(), 0, m_steps - 1);
    return Mix(m_start, m_end, m_steps > 1 ? double(band) / (m_steps - 1) : 0.0);
}

void TGradient::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int w = width(), h = height();
    for (int band = 0; band < m_steps; ++band) {
        int x0 = band * w / m_steps, x1 = (band + 1) * w / m_steps;
        if (x1 > x0)
            p.fillRect(x0, 0, x1 - x0, h, ColorAt(x0));
    }
}

TGradientButton::TGradientButton(const QString& caption, const QPixmap& picture, QWidget* parent)
    : QAbstractButton(parent), m_picture(picture)
{
    setText(caption);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    QFont bold = font();
    bold.setBold(true);
    setFont(bold);
}

TGradientButton::State TGradientButton::VisualState() const
{
    if (isDown())
        return State::Pressed;
    return m_hover ? State::Hover : State::Normal;
}

QColor TGradientButton::CaptionColor() const
{
    return m_hover ? QColor(Qt::white) : QColor(230, 230, 255);
}

void TGradientButton::enterEvent(QEnterEvent* e)
{
    m_hover = true;
    update();
    QAbstractButton::enterEvent(e);
}

void TGradientButton::leaveEvent(QEvent* e)
{
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void TGradientButton::PaintBackground(QPainter& p, State state) const
{
    const QRectF r = rect();
    switch (state) {
    case State::Normal: {
        const QColor dark(0, 0, 64), light(64, 64, 128);
        QRectF upper(r.left(), r.top(), r.width(), r.height() * 0.6);
        QRectF lower(r.left(), upper.bottom(), r.width(), r.bottom() - upper.bottom());
        QLinearGradient g(upper.topLeft(), upper.bottomLeft());
        g.setColorAt(0, dark);
        g.setColorAt(1, light);
        p.fillRect(upper, g);
        FillRadial(p, lower, light, dark);
        break;
    }
    case State::Hover: FillRadial(p, r, QColor(0, 128, 255), QColor(0, 64, 128)); break;
    case State::Pressed: FillRadial(p, r, QColor(0, 64, 128), QColor(0, 0, 64)); break;
    }
}

void TGradientButton::PaintCaption(QPainter& p) const
{
    const QRect inner = rect().adjusted(kInnerMargin, kInnerMargin, -kInnerMargin, -kInnerMargin);
    QSize pic = m_picture.isNull() ? QSize()
                                   : m_picture.size().scaled(inner.size(), Qt::KeepAspectRatio)
                                         .boundedTo(m_picture.size());
    const QFontMetrics fm(font());
    const int textW = fm.horizontalAdvance(text());
    const int gap = pic.isEmpty() ? 0 : kPictureGap;
    const int groupW = pic.width() + gap + textW;
    int x = inner.left() + std::max(0, (inner.width() - groupW) / 2);
    if (!pic.isEmpty()) {
        QRect picRect(QPoint(x, inner.top() + (inner.height() - pic.height()) / 2), pic);
        p.drawPixmap(picRect, m_picture);
        x += pic.width() + gap;
    }
    QRect textRect(x, inner.top(), inner.right() - x + 1, inner.height());

    // Shadow: the caption in black, blurred, one pixel right and down.
    QImage shadow(size(), QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter sp(&shadow);
        sp.setFont(font());
        sp.setPen(Qt::black);
        sp.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    p.drawImage(QPoint(1, 1), Blurred(shadow, kShadowBlur));
    p.setPen(CaptionColor());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
}

void TGradientButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    p.setClipPath(shape);
    PaintBackground(p, VisualState());
    PaintCaption(p);
}

} // namespace rotulana
