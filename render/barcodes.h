// Barcode encoders of the renderer, written here because no barcode library builds for both the
// Linux and the mingw target. Linear codes come out as module runs (bar, space, bar...), in
// modules of the narrow width; two-dimensional codes as a square of modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zpl {

// Linear symbol: element widths, starting with a bar, each in narrow modules (wide elements
// carry their ratio already applied by the caller through `wide`).
struct LinearSymbol {
  std::vector<int> elements;  // widths in modules; odd positions are spaces
  std::vector<bool> wide;     // the element is a wide one (two-width codes); empty otherwise
  std::string text;           // the interpretation line
};

// Code 128. `mode`: 'N' the data may carry Zebra's invocation codes (">;" start C, ">:" start B,
// ">9" start A, ">5" ">6" ">7" code C/B/A, ">8" FNC1); 'A' and 'U' automatic subsets; 'D' FNC1
// first then automatic.
std::optional<LinearSymbol> EncodeCode128(std::string_view data, char mode);
// Code 39 with start/stop; `check` appends the mod 43 digit.
std::optional<LinearSymbol> EncodeCode39(std::string_view data, bool check);
// EAN-13 from 12 digits (13th computed) or UPC-A from 11 digits.
std::optional<LinearSymbol> EncodeEan13(std::string_view data);
std::optional<LinearSymbol> EncodeUpcA(std::string_view data);
// Interleaved 2 of 5; an odd count gets a leading zero; `check` appends the mod 10 digit.
std::optional<LinearSymbol> EncodeInterleaved2of5(std::string_view data, bool check);

struct Matrix {
  int size = 0;
  std::vector<unsigned char> modules;  // size * size, 1 = dark
  bool Dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * size + x] != 0; }
};

// QR Code model 2, one segment in the densest mode that holds the data; `level` one of L M Q H; `mask` 0-7 or -1 for the best one.
std::optional<Matrix> EncodeQr(std::string_view data, char level, int mask = -1);
// Data Matrix ECC 200, square symbols 10x10 to 144x144, ASCII encodation.
std::optional<Matrix> EncodeDataMatrix(std::string_view data);

}  // namespace zpl
