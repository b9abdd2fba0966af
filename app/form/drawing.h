// The window's drawn parts, painted in software so that the Qt and the Win32 windows show
// the same pixels: the button faces in their three states and the two button pictures.
// Captions are left to each toolkit, which knows its fonts.
#pragma once

#include "app/form/form_layout.h"

#include <cstdint>
#include <vector>

namespace rotulana::form {

// Premultiplied 0xAARRGGBB, rows top to bottom: the layout of both QImage's
// Format_ARGB32_Premultiplied and a top-down 32-bit Windows DIB.
struct TPixels {
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;
    TPixels() = default;
    TPixels(int w, int h) : width(w), height(h), argb(static_cast<std::size_t>(w) * h, 0) {}
    std::uint32_t& at(int x, int y) { return argb[static_cast<std::size_t>(y) * width + x]; }
    std::uint32_t at(int x, int y) const { return argb[static_cast<std::size_t>(y) * width + x]; }
};

enum class TButtonState { Normal, Hover, Pressed };

inline constexpr int kButtonRadius = 12;
inline constexpr int kButtonInnerMargin = 2;
inline constexpr int kButtonShadowBlur = 2;
inline constexpr int kButtonPictureGap = 4;

// The face of a button: rounded rectangle with its state's gradients, transparent outside
// the corners.
TPixels PaintButtonFace(int width, int height, TButtonState state);

TRgb ButtonCaptionColor(bool hover);

// The picture of a button, at its own size (30 x 30 printer, 48 x 48 check mark).
int PictureSize(TPicture picture);
TPixels PaintPicture(TPicture picture);
TPixels PaintPicture(TPicture picture, int size); // drawn to fit size x size

// Where the picture and the caption go inside a button: the group centred in the inner area.
// The picture keeps its size; pictureTop is negative when it is higher than the button,
// which then shows only the part within its bounds.
struct TButtonGroup {
    int pictureLeft, pictureTop, pictureSize; // pictureSize 0: no picture
    int textLeft;
};
TButtonGroup LayoutButtonGroup(int width, int height, int pictureSize, int textWidth);

// Box blur of radius r over a premultiplied picture, rows then columns.
void BoxBlur(TPixels& pixels, int radius);

// src over dst, both premultiplied.
std::uint32_t Over(std::uint32_t src, std::uint32_t dst);
// An opaque pixel of a colour.
inline std::uint32_t Opaque(TRgb c) { return 0xFF000000u | (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b; }

} // namespace rotulana::form
