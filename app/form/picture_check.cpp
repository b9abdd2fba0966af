// Probe points for the picture check of the two windows.
#include "app/form/picture_check.h"

#include "app/form/drawing.h"

namespace rotulana::form {

std::vector<TPixelProbe> PictureProbes()
{
    const TFormLayout& l = FormLayout();
    std::vector<TPixelProbe> probes;
    auto background = [&](int x, int y) {
        const TRgb c = GradientColorAt(x, l.clientWidth);
        probes.push_back({x, y, (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b});
    };
    // Bands between the controls, from white to teal.
    for (int x = 300; x < 660; x += 17)
        background(x, 80);
    for (int x = 20; x < 660; x += 23)
        background(x, 140);
    // Each button: its corner (the background through it) and a strip of its face between
    // the rounded edge and the picture.
    for (TControlId id : {TControlId::btnPrint, TControlId::btnSelectFile}) {
        const TControlSpec& b = Control(id);
        const TPixels face = PaintButtonFace(b.width, b.height, TButtonState::Normal);
        background(b.left, b.top);
        for (int y = 4; y < b.height - 4; y += 5)
            for (int x = 6; x < 12; x += 2) {
                const TRgb bg = GradientColorAt(b.left + x, l.clientWidth);
                probes.push_back({b.left + x, b.top + y, Over(face.at(x, y), Opaque(bg)) & 0xFFFFFF});
            }
    }
    return probes;
}

TRowSpan CheckMarkRows()
{
    const TControlSpec& b = Control(TControlId::btnSelectFile);
    const TPixels mark = PaintPicture(TPicture::CheckMark);
    // The rows do not depend on the caption's width.
    const TButtonGroup g = LayoutButtonGroup(b.width, b.height, mark.height, 0);
    TRowSpan rows{-1, -1};
    for (int y = 0; y < mark.height; ++y) {
        const int row = g.pictureTop + y;
        if (row < 0 || row >= b.height)
            continue;
        for (int x = 0; x < mark.width; ++x)
            if ((mark.at(x, y) >> 24) > 0x80) {
                if (rows.first < 0)
                    rows.first = b.top + row;
                rows.last = b.top + row;
                break;
            }
    }
    return rows;
}

bool IsCheckMarkRed(std::uint32_t rgb)
{
    const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return r > 150 && g < 150 && b < 150; // the face is dark blue, the caption pale
}

} // namespace rotulana::form
