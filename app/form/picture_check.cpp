// Probe points for the picture check of the two windows.
#include "picture_check.h"

#include "drawing.h"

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

} // namespace rotulana::form
