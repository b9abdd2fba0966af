// The two drawn controls of the Qt window: the stepped gradient background and the
// gradient button, both painted from the form's software drawings.
#pragma once

#include "app/form/drawing.h"

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QWidget>

namespace rotulana::qt {

// Fills its area left to right with the layout's colour bands.
class TGradient : public QWidget {
public:
    explicit TGradient(QWidget* parent);
    QColor ColorAt(int x) const; // the band colour drawn at column x

protected:
    void paintEvent(QPaintEvent*) override;
};

// Rounded gradient button that never takes the keyboard focus.
class TGradientButton : public QAbstractButton {
public:
    using State = form::TButtonState;

    TGradientButton(const QString& caption, form::TPicture picture, QWidget* parent);
    State VisualState() const;
    QColor CaptionColor() const;
    QSize sizeHint() const override { return size(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void PaintCaption(QPainter& p) const;

    form::TPicture m_picture;
    bool m_hover = false;
};

// A software drawing as a QImage sharing nothing with it.
QImage ToImage(const form::TPixels& pixels);

} // namespace rotulana::qt
