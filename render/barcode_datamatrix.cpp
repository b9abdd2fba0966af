// Data Matrix ECC 200 encoder (square symbols), after ISO/IEC 16022: ASCII encodation with digit
// pairs, Reed-Solomon over GF(256) with 0x12D, the standard module placement, finder patterns.
#include "render/barcodes.h"

#include <cstdint>

namespace zpl {
namespace {

struct Size {
  int size, region, data, ecc, blocks;
};
const Size kSizes[] = {
    {10, 8, 3, 5, 1},        {12, 10, 5, 7, 1},       {14, 12, 8, 10, 1},      {16, 14, 12, 12, 1},
    {18, 16, 18, 14, 1},     {20, 18, 22, 18, 1},     {22, 20, 30, 20, 1},     {24, 22, 36, 24, 1},
    {26, 24, 44, 28, 1},     {32, 14, 62, 36, 1},     {36, 16, 86, 42, 1},     {40, 18, 114, 48, 1},
    {44, 20, 144, 56, 1},    {48, 22, 174, 68, 1},    {52, 24, 204, 84, 2},    {64, 14, 280, 112, 2},
    {72, 16, 368, 144, 4},   {80, 18, 456, 192, 4},   {88, 20, 576, 224, 4},   {96, 22, 696, 272, 4},
    {104, 24, 816, 336, 6},  {120, 18, 1050, 408, 6}, {132, 20, 1304, 496, 8}, {144, 22, 1558, 620, 10}};

struct Gf {
  std::uint8_t exp[512], log[256];
  Gf() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x12D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    log[0] = 0;
  }
  std::uint8_t Mul(std::uint8_t a, std::uint8_t b) const { return a && b ? exp[log[a] + log[b]] : 0; }
};

std::vector<std::uint8_t> Ecc(const std::vector<std::uint8_t>& data, int n) {
  static const Gf gf;
  // generator (x - a^1)(x - a^2)...(x - a^n), highest coefficient first
  std::vector<std::uint8_t> g(1, 1);
  for (int i = 1; i <= n; ++i) {
    std::vector<std::uint8_t> next(g.size() + 1, 0);
    for (std::size_t j = 0; j < g.size(); ++j) {
      next[j] ^= g[j];
      next[j + 1] ^= gf.Mul(g[j], gf.exp[i]);
    }
    g = next;
  }
  std::vector<std::uint8_t> r(n, 0);
  for (std::uint8_t d : data) {
    std::uint8_t f = d ^ r[0];
    for (int j = 0; j < n - 1; ++j) r[j] = r[j + 1] ^ gf.Mul(f, g[j + 1]);
    r[n - 1] = gf.Mul(f, g[n]);
  }
  return r;
}

struct Placement {
  int nrow, ncol;
  std::vector<int> a;  // 10 * codeword + bit (1 = most significant), 0 unset, 1 fixed dark
  void Module(int row, int col, int chr, int bit) {
    if (row < 0) {
      row += nrow;
      col += 4 - ((nrow + 4) % 8);
    }
    if (col < 0) {
      col += ncol;
      row += 4 - ((ncol + 4) % 8);
    }
    a[row * ncol + col] = 10 * chr + bit;
  }
  void Utah(int r, int c, int chr) {
    Module(r - 2, c - 2, chr, 1);
    Module(r - 2, c - 1, chr, 2);
    Module(r - 1, c - 2, chr, 3);
    Module(r - 1, c - 1, chr, 4);
    Module(r - 1, c, chr, 5);
    Module(r, c - 2, chr, 6);
    Module(r, c - 1, chr, 7);
    Module(r, c, chr, 8);
  }
  void Corner(int chr, const int (&rc)[16]) {
    for (int k = 0; k < 8; ++k) {
      int r = rc[2 * k] < 0 ? nrow + rc[2 * k] : rc[2 * k];
      int c = rc[2 * k + 1] < 0 ? ncol + rc[2 * k + 1] : rc[2 * k + 1];
      Module(r, c, chr, k + 1);
    }
  }
  void Run() {
    a.assign(nrow * ncol, 0);
    static const int c1[16] = {-1, 0, -1, 1, -1, 2, 0, -2, 0, -1, 1, -1, 2, -1, 3, -1};
    static const int c2[16] = {-3, 0, -2, 0, -1, 0, 0, -4, 0, -3, 0, -2, 0, -1, 1, -1};
    static const int c3[16] = {-3, 0, -2, 0, -1, 0, 0, -2, 0, -1, 1, -1, 2, -1, 3, -1};
    static const int c4[16] = {-1, 0, -1, -1, 0, -3, 0, -2, 0, -1, 1, -3, 1, -2, 1, -1};
    int chr = 1, row = 4, col = 0;
    do {
      if (row == nrow && col == 0) Corner(chr++, c1);
      if (row == nrow - 2 && col == 0 && ncol % 4) Corner(chr++, c2);
      if (row == nrow - 2 && col == 0 && ncol % 8 == 4) Corner(chr++, c3);
      if (row == nrow + 4 && col == 2 && !(ncol % 8)) Corner(chr++, c4);
      do {
        if (row < nrow && col >= 0 && !a[row * ncol + col]) Utah(row, col, chr++);
        row -= 2;
        col += 2;
      } while (row >= 0 && col < ncol);
      row += 1;
      col += 3;
      do {
        if (row >= 0 && col < ncol && !a[row * ncol + col]) Utah(row, col, chr++);
        row += 2;
        col -= 2;
      } while (row < nrow && col >= 0);
      row += 3;
      col += 1;
    } while (row < nrow || col < ncol);
    if (!a[nrow * ncol - 1]) a[nrow * ncol - 1] = a[nrow * ncol - ncol - 2] = 1;
  }
};

}  // namespace

std::optional<Matrix> EncodeDataMatrix(std::string_view d) {
  std::vector<std::uint8_t> cw;
  for (std::size_t i = 0; i < d.size();) {
    unsigned char c = d[i];
    if (i + 1 < d.size() && c >= '0' && c <= '9' && d[i + 1] >= '0' && d[i + 1] <= '9') {
      cw.push_back(static_cast<std::uint8_t>(130 + (c - '0') * 10 + (d[i + 1] - '0')));
      i += 2;
    } else if (c < 128) {
      cw.push_back(static_cast<std::uint8_t>(c + 1));
      ++i;
    } else {
      cw.push_back(235);
      cw.push_back(static_cast<std::uint8_t>(c - 127));
      ++i;
    }
  }
  const Size* sz = nullptr;
  for (const Size& s : kSizes)
    if (s.data >= static_cast<int>(cw.size())) {
      sz = &s;
      break;
    }
  if (!sz) return std::nullopt;
  if (static_cast<int>(cw.size()) < sz->data) cw.push_back(129);
  while (static_cast<int>(cw.size()) < sz->data) {
    int pos = static_cast<int>(cw.size()) + 1;
    int v = 129 + ((149 * pos) % 253) + 1;
    if (v > 254) v -= 254;
    cw.push_back(static_cast<std::uint8_t>(v));
  }
  // ECC per interleaved block: block k holds codewords k, k + blocks, ...
  int per = sz->ecc / sz->blocks;
  std::vector<std::uint8_t> all = cw;
  all.resize(sz->data + sz->ecc);
  for (int b = 0; b < sz->blocks; ++b) {
    std::vector<std::uint8_t> part;
    for (int i = b; i < sz->data; i += sz->blocks) part.push_back(cw[i]);
    auto e = Ecc(part, per);
    for (int i = 0; i < per; ++i) all[sz->data + b + i * sz->blocks] = e[i];
  }
  int regions = sz->size / (sz->region + 2);
  if (regions < 1) regions = 1;
  Placement p;
  p.nrow = p.ncol = regions * sz->region;
  p.Run();
  Matrix m;
  m.size = sz->size;
  m.modules.assign(m.size * m.size, 0);
  int step = sz->region + 2;
  for (int ry = 0; ry < regions; ++ry)
    for (int rx = 0; rx < regions; ++rx) {
      int ox = rx * step, oy = ry * step;
      for (int k = 0; k < step; ++k) {
        m.modules[(oy + step - 1) * m.size + ox + k] = 1;          // bottom: solid
        m.modules[(oy + k) * m.size + ox] = 1;                     // left: solid
        m.modules[oy * m.size + ox + k] = k % 2 == 0;              // top: clock
        m.modules[(oy + k) * m.size + ox + step - 1] = k % 2 == 1;  // right: clock
      }
      for (int y = 0; y < sz->region; ++y)
        for (int x = 0; x < sz->region; ++x) {
          int v = p.a[(ry * sz->region + y) * p.ncol + rx * sz->region + x];
          bool dark = v == 1 || (v >= 10 && ((all[v / 10 - 1] >> (8 - v % 10)) & 1));
          m.modules[(oy + 1 + y) * m.size + ox + 1 + x] = dark;
        }
    }
  return m;
}

}  // namespace zpl
