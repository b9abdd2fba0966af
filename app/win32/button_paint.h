// GDI side of the window's drawn parts: the gradient background and the gradient buttons,
// composed in 32-bit memory from the form's drawings and copied opaque (GDI text leaves
// alpha at 0, so nothing is blended by GDI itself).
#pragma once

#include "app/form/drawing.h"

#include <windows.h>

#include <string>

namespace rotulana::win32 {

// One row of the background's colour bands for a client area width pixels wide.
form::TPixels GradientRow(int width);

// A pattern brush of that row, for what paints transparently over the bands.
HBRUSH GradientBrush(int width);

// Copies opaque pixels to hdc at (x, y), or stretched to w x h when given.
void BlitPixels(HDC hdc, int x, int y, const form::TPixels& pixels, int w = -1, int h = -1);

struct TButtonLook {
    form::TButtonState state;
    bool hover;
    std::wstring caption;
    form::TPicture picture;
    HFONT boldFont;
    int leftInParent, parentWidth; // where the window's background shows through the corners
};

// The whole button, background corners included, as one opaque picture.
form::TPixels ComposeButton(HDC reference, int width, int height, const TButtonLook& look);

} // namespace rotulana::win32
