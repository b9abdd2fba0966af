// Glyphs through stb_truetype, cached per code point and size: labels repeat their letters.
#include "render/text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#define STB_TRUETYPE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "stb_truetype.h"
#pragma GCC diagnostic pop

namespace zpl {

extern const unsigned char kLabelFont[];
extern const unsigned kLabelFontSize;

namespace {

struct Glyph {
  int advance = 0;  // in 1/64 dot
  int x0 = 0, y0 = 0, w = 0, h = 0;
  std::vector<std::uint8_t> bits;
};

// The printer's font 0 at ^A height h has capitals about 0.77 h tall from the top of the cell,
// and is narrower than DejaVu Sans Condensed: the em box and the width are scaled to match.
constexpr float kEm = 1.055f;
constexpr float kNarrow = 0.785f;
constexpr double kBaseline = 0.77;

class Font {
 public:
  Font() { ok_ = stbtt_InitFont(&info_, kLabelFont, stbtt_GetFontOffsetForIndex(kLabelFont, 0)) != 0; }

  // The caller holds mu().
  const Glyph& Get(char32_t cp, int height, int width) {
    auto key = std::make_tuple(cp, height, width);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    if (cache_.size() > 8192) cache_.clear();
    Glyph g;
    if (ok_) {
      float sy = stbtt_ScaleForMappingEmToPixels(&info_, static_cast<float>(height) * kEm);
      float sx = sy * static_cast<float>(width) / static_cast<float>(height) * kNarrow;
      int index = stbtt_FindGlyphIndex(&info_, static_cast<int>(cp));
      if (index == 0 && cp != ' ') index = stbtt_FindGlyphIndex(&info_, '?');
      int adv, lsb;
      stbtt_GetGlyphHMetrics(&info_, index, &adv, &lsb);
      g.advance = static_cast<int>(std::lround(adv * sx * 64));
      int x1, y1;
      stbtt_GetGlyphBitmapBox(&info_, index, sx, sy, &g.x0, &g.y0, &x1, &y1);
      g.w = x1 - g.x0;
      g.h = y1 - g.y0;
      if (g.w > 0 && g.h > 0 && g.w < 4096 && g.h < 4096) {
        g.bits.resize(static_cast<std::size_t>(g.w) * g.h);
        stbtt_MakeGlyphBitmap(&info_, g.bits.data(), g.w, g.h, g.w, sx, sy, index);
      } else {
        g.w = g.h = 0;
      }
    }
    return cache_.emplace(key, std::move(g)).first->second;
  }
  std::mutex& mu() { return mu_; }

 private:
  stbtt_fontinfo info_{};
  bool ok_ = false;
  std::mutex mu_;
  std::map<std::tuple<char32_t, int, int>, Glyph> cache_;
};

Font& TheFont() {
  static Font font;
  return font;
}


}  // namespace

int TextAdvance(const std::u32string& text, int height, int width) {
  if (height <= 0 || width <= 0) return 0;
  Font& f = TheFont();
  std::lock_guard lock(f.mu());
  long long total = 0;
  for (char32_t c : text) {
    total += f.Get(c, height, width).advance;
    if (total > (1LL << 40)) break;  // far past any label
  }
  return static_cast<int>(std::min<long long>((total + 63) / 64, 1 << 30));
}

TextLine DrawTextLine(const std::u32string& text, int height, int width, int max_advance) {
  TextLine line;
  if (height <= 0 || width <= 0) return line;
  int base = static_cast<int>(std::lround(height * kBaseline));
  int advance = std::min(TextAdvance(text, height, width), max_advance);
  int below = height / 4 + 1;  // descenders
  line.mask = Mask(advance + 2, height + below);
  line.baseline = base;
  Font& f = TheFont();
  std::lock_guard lock(f.mu());
  long pen = 0;
  for (char32_t c : text) {
    const Glyph& g = f.Get(c, height, width);
    if (pen / 64 >= advance) break;
    int ox = static_cast<int>(pen / 64) + g.x0, oy = base + g.y0;
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x)
        if (g.bits[static_cast<std::size_t>(y) * g.w + x] >= 128) {
          int mx = ox + x, my = oy + y;
          if (mx >= 0 && my >= 0 && mx < line.mask.width && my < line.mask.height) line.mask.At(mx, my) = 1;
        }
    pen += g.advance;
  }
  return line;
}

}  // namespace zpl
