// The label's picture: one byte per dot, 0 black and 255 white, rows top to bottom. Toolkit-free,
// so the Qt window wraps it in a QImage and the Win32 window in a DIB section without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zpl {

constexpr std::uint8_t kInk = 0;
constexpr std::uint8_t kPaper = 255;

struct Raster {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height

  Raster() = default;
  Raster(int w, int h, std::uint8_t fill = kPaper)
      : width(w), height(h), pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), fill) {}

  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  std::uint8_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  std::uint8_t& At(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
  bool Black(int x, int y) const { return Inside(x, y) && At(x, y) < 128; }
};

// A field drawn on its own (a barcode, a text, a graphic), one bit per dot, before it is turned
// and placed on the label.
struct Mask {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bits;  // 1 = ink

  Mask() = default;
  Mask(int w, int h) : width(w), height(h), bits(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0) {}
  std::uint8_t& At(int x, int y) { return bits[static_cast<std::size_t>(y) * width + x]; }
  std::uint8_t At(int x, int y) const { return bits[static_cast<std::size_t>(y) * width + x]; }
  void Fill(int x, int y, int w, int h) {
    for (int yy = y < 0 ? 0 : y; yy < y + h && yy < height; ++yy)
      for (int xx = x < 0 ? 0 : x; xx < x + w && xx < width; ++xx) At(xx, yy) = 1;
  }
};

}  // namespace zpl
