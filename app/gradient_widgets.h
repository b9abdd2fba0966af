// The two drawn controls of the window: a stepped gradient background and a gradient
// button with a shadowed caption.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <QWidget>

namespace rotulana {

// Fills its area left to right with a fixed number of colour bands.
class TGradient : public QWidget {
public:
    TGradient(const QColor& start, const QColor& end, int steps, QWidget* parent);
    QColor ColorAt(int x) const; // the band colour drawn at column x

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor m_start, m_end;
    int m_steps;
};

// Rounded gradient button that never takes the keyboard focus.
class TGradientButton : public QAbstractButton {
public:
    enum class State { Normal, Hover, Pressed };

    TGradientButton(const QString& caption, const QPixmap& picture, QWidget* parent);
    State VisualState() const;
    QColor CaptionColor() const;
    QSize sizeHint() const override { return size(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void PaintBackground(QPainter& p, State state) const;
    void PaintCaption(QPainter& p) const;

    QPixmap m_picture;
    bool m_hover = false;
};

} // namespace rotulana
