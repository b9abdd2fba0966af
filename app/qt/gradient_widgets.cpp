// Painting of the gradient background and the gradient buttons.
#include "app/qt/gradient_widgets.h"

#include <QPainter>

namespace rotulana::qt {

QImage ToImage(const form::TPixels& pixels)
{
    QImage image(pixels.width, pixels.height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < pixels.height; ++y)
        std::copy_n(&pixels.argb[static_cast<std::size_t>(y) * pixels.width], pixels.width,
                    reinterpret_cast<std::uint32_t*>(image.scanLine(y)));
    return image;
}

TGradient::TGradient(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

QColor TGradient::ColorAt(int x) const
{
    const form::TRgb c = form::GradientColorAt(x, width());
    return {c.r, c.g, c.b};
}

void TGradient::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int w = width(), h = height(), steps = form::FormLayout().gradientSteps;
    for (int band = 0; band < steps; ++band) {
        const int x0 = (band * w + steps - 1) / steps, x1 = ((band + 1) * w + steps - 1) / steps;
        if (x1 > x0)
            p.fillRect(x0, 0, x1 - x0, h, ColorAt(x0));
    }
}

TGradientButton::TGradientButton(const QString& caption, form::TPicture picture, QWidget* parent)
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
    const form::TRgb c = form::ButtonCaptionColor(m_hover);
    return {c.r, c.g, c.b};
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

void TGradientButton::PaintCaption(QPainter& p) const
{
    const int pictureSize = form::PictureSize(m_picture);
    const int textW = QFontMetrics(font()).horizontalAdvance(text());
    const form::TButtonGroup g = form::LayoutButtonGroup(width(), height(), pictureSize, textW);
    if (g.pictureSize > 0)
        p.drawImage(QPoint(g.pictureLeft, g.pictureTop), ToImage(form::PaintPicture(m_picture, g.pictureSize)));
    const int m = form::kButtonInnerMargin;
    const QRect textRect(g.textLeft, m, width() - m - g.textLeft, height() - 2 * m);

    // Shadow: the caption in black, blurred, one pixel right and down.
    QImage shadow(size(), QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter sp(&shadow);
        sp.setFont(font());
        sp.setPen(Qt::black);
        sp.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    form::TPixels blur(shadow.width(), shadow.height());
    for (int y = 0; y < shadow.height(); ++y)
        std::copy_n(reinterpret_cast<const std::uint32_t*>(shadow.constScanLine(y)), shadow.width(),
                    &blur.at(0, y));
    form::BoxBlur(blur, form::kButtonShadowBlur);
    p.drawImage(QPoint(1, 1), ToImage(blur));
    p.setPen(CaptionColor());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
}

void TGradientButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.drawImage(QPoint(0, 0), ToImage(form::PaintButtonFace(width(), height(), VisualState())));
    p.setRenderHint(QPainter::Antialiasing);
    PaintCaption(p);
}

} // namespace rotulana::qt
