// Text of the label fields, drawn with the bundled DejaVu Sans Condensed Bold through
// stb_truetype: `height` and `width` are the field's ^A sizes in dots (the em box).
#pragma once

#include <string>

#include "render/raster.h"

namespace zpl {

struct TextLine {
  Mask mask;     // upright, ink where the glyphs are
  int baseline;  // row of the baseline in `mask`
};

int TextAdvance(const std::u32string& text, int height, int width);
// Glyphs past `max_advance` dots are left out (a field cannot outgrow the label).
TextLine DrawTextLine(const std::u32string& text, int height, int width, int max_advance);

}  // namespace zpl
