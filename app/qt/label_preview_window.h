// The label preview on Linux: a dialog over the main window showing one rendered label at a
// time (a QImage over the renderer's raster), scaled to fit, with its counter below.
#pragma once

#include "app/form/label_preview.h"

#include <QDialog>

class QLabel;

namespace rotulana::qt {

class TLabelView;

class TLabelPreviewWindow : public QDialog {
    Q_OBJECT
public:
    TLabelPreviewWindow(const std::vector<form::TPreviewFile>& files, int dotsPerMm, QWidget* parent);

    form::TLabelPreview& Preview() { return m_preview; }
    QLabel* lblCounter = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ShowCurrent();

    form::TLabelPreview m_preview;
    TLabelView* m_view = nullptr;
};

// The virtual-key code the preview understands for a Qt key, 0 for others.
quint16 PreviewKeyOf(int qtKey);

} // namespace rotulana::qt
