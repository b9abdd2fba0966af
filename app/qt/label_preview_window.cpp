// The Qt label preview: the raster is wrapped, not copied, and drawn scaled to the widget.
#include "app/qt/label_preview_window.h"

#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

namespace rotulana::qt {

// Paints the label scaled to fit, centred, on a grey ground that shows the label's edge.
class TLabelView : public QWidget {
public:
    explicit TLabelView(QWidget* parent) : QWidget(parent) { setMinimumSize(200, 200); }
    void SetLabel(const zpl::Raster* raster)
    {
        m_raster = raster;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(128, 128, 128));
        if (!m_raster || m_raster->width <= 0 || m_raster->height <= 0)
            return;
        const QImage image(m_raster->pixels.data(), m_raster->width, m_raster->height, m_raster->width,
                           QImage::Format_Grayscale8);
        QSize size = image.size().scaled(rect().size() - QSize(16, 16), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), size);
        target.moveCenter(rect().center());
        p.setRenderHint(QPainter::SmoothPixmapTransform, size.width() < image.width());
        p.drawImage(target, image);
    }

private:
    const zpl::Raster* m_raster = nullptr;
};

quint16 PreviewKeyOf(int qtKey)
{
    switch (qtKey) {
    case Qt::Key_Escape: return form::kVkEscape;
    case Qt::Key_PageUp: return form::kVkPrior;
    case Qt::Key_PageDown: return form::kVkNext;
    case Qt::Key_Home: return form::kVkHome;
    case Qt::Key_End: return form::kVkEnd;
    case Qt::Key_Left: return form::kVkLeft;
    case Qt::Key_Up: return form::kVkUp;
    case Qt::Key_Right: return form::kVkRight;
    case Qt::Key_Down: return form::kVkDown;
    default: return 0;
    }
}

TLabelPreviewWindow::TLabelPreviewWindow(const std::vector<form::TPreviewFile>& files, int dotsPerMm,
                                         QWidget* parent)
    : QDialog(parent), m_preview(files, dotsPerMm)
{
    setWindowTitle(QString::fromStdString(m_preview.Caption()));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    m_view = new TLabelView(this);
    lblCounter = new QLabel(this);
    lblCounter->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_view, 1);
    layout->addWidget(lblCounter);
    // A 4 x 6 in label at a readable size: most of the screen's height.
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const int h = screen ? screen->availableGeometry().height() * 85 / 100 : 800;
    resize(h * 2 / 3, h);
    ShowCurrent();
}

void TLabelPreviewWindow::ShowCurrent()
{
    m_view->SetLabel(&m_preview.Current().image);
    lblCounter->setText(QString::fromStdString(m_preview.CounterText()));
}

void TLabelPreviewWindow::keyPressEvent(QKeyEvent* event)
{
    switch (m_preview.Key(PreviewKeyOf(event->key()))) {
    case form::TLabelPreview::KeyResult::Close: close(); return;
    case form::TLabelPreview::KeyResult::Moved: ShowCurrent(); return;
    case form::TLabelPreview::KeyResult::Ignored: QDialog::keyPressEvent(event); return;
    }
}

} // namespace rotulana::qt
