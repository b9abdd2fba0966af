// QR Code model 2 encoder (numeric, alphanumeric or byte mode), after ISO/IEC 18004: Reed-Solomon over GF(256) with
// 0x11D, block interleaving, function patterns, format and version information, masks.
#include "render/barcodes.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zpl {
namespace {

const signed char kEccPerBlock[4][41] = {
    {-1, 7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {-1, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}};
const signed char kBlocks[4][41] = {
    {-1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 6, 7, 8,
     8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {-1, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {-1, 1, 1, 2, 2, 4, 4, 6, 6, 8, 8, 8, 10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {-1, 1, 1, 2, 4, 4, 4, 5, 6, 8, 8, 11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81}};

std::uint8_t Mul(std::uint8_t x, std::uint8_t y) {
  int z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((y >> i) & 1) * x;
  }
  return static_cast<std::uint8_t>(z);
}

std::vector<std::uint8_t> Divisor(int degree) {
  std::vector<std::uint8_t> r(degree, 0);
  r[degree - 1] = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (int j = 0; j < degree; ++j) {
      r[j] = Mul(r[j], root);
      if (j + 1 < degree) r[j] ^= r[j + 1];
    }
    root = Mul(root, 2);
  }
  return r;
}

std::vector<std::uint8_t> Remainder(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& div) {
  std::vector<std::uint8_t> r(div.size(), 0);
  for (std::uint8_t b : data) {
    std::uint8_t f = b ^ r[0];
    r.erase(r.begin());
    r.push_back(0);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] ^= Mul(div[i], f);
  }
  return r;
}

int RawModules(int ver) {
  int r = (16 * ver + 128) * ver + 64;
  if (ver >= 2) {
    int n = ver / 7 + 2;
    r -= (25 * n - 10) * n - 55;
    if (ver >= 7) r -= 36;
  }
  return r;
}

int DataCodewords(int ver, int ecl) { return RawModules(ver) / 8 - kEccPerBlock[ecl][ver] * kBlocks[ecl][ver]; }

struct Grid {
  int size;
  std::vector<unsigned char> dark, fn;
  explicit Grid(int s) : size(s), dark(s * s, 0), fn(s * s, 0) {}
  void Set(int x, int y, bool d) {
    dark[y * size + x] = d;
    fn[y * size + x] = 1;
  }
  bool Dark(int x, int y) const { return dark[y * size + x]; }
};

std::vector<int> AlignmentPositions(int ver) {
  if (ver == 1) return {};
  int n = ver / 7 + 2;
  int step = ver == 32 ? 26 : (ver * 4 + n * 2 + 1) / (n * 2 - 2) * 2;
  std::vector<int> r(n);
  r[0] = 6;
  for (int i = n - 1, pos = ver * 4 + 17 - 7; i >= 1; --i, pos -= step) r[i] = pos;
  return r;
}

void Finder(Grid& g, int cx, int cy) {
  for (int dy = -4; dy <= 4; ++dy)
    for (int dx = -4; dx <= 4; ++dx) {
      int x = cx + dx, y = cy + dy;
      if (x < 0 || y < 0 || x >= g.size || y >= g.size) continue;
      int d = std::max(std::abs(dx), std::abs(dy));
      g.Set(x, y, d != 2 && d != 4);
    }
}

void FormatBits(Grid& g, int ecl, int mask) {
  static const int kEclBits[4] = {1, 0, 3, 2};
  int data = kEclBits[ecl] << 3 | mask;
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  int bits = (data << 10 | rem) ^ 0x5412;
  auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
  for (int i = 0; i <= 5; ++i) g.Set(8, i, bit(i));
  g.Set(8, 7, bit(6));
  g.Set(8, 8, bit(7));
  g.Set(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) g.Set(14 - i, 8, bit(i));
  for (int i = 0; i < 8; ++i) g.Set(g.size - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; ++i) g.Set(8, g.size - 15 + i, bit(i));
  g.Set(8, g.size - 8, true);
}

void FunctionPatterns(Grid& g, int ver) {
  int s = g.size;
  for (int i = 0; i < s; ++i) {
    g.Set(6, i, i % 2 == 0);
    g.Set(i, 6, i % 2 == 0);
  }
  Finder(g, 3, 3);
  Finder(g, s - 4, 3);
  Finder(g, 3, s - 4);
  auto pos = AlignmentPositions(ver);
  int n = static_cast<int>(pos.size());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          g.Set(pos[i] + dx, pos[j] + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }
  FormatBits(g, 0, 0);  // reserves the cells; the real bits come with the mask
  if (ver >= 7) {
    int rem = ver;
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    long bits = static_cast<long>(ver) << 12 | rem;
    for (int i = 0; i < 18; ++i) {
      bool b = ((bits >> i) & 1) != 0;
      int a = s - 11 + i % 3, c = i / 3;
      g.Set(a, c, b);
      g.Set(c, a, b);
    }
  }
}

bool MaskBit(int m, int x, int y) {
  switch (m) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (x / 3 + y / 2) % 2 == 0;
    case 5: return x * y % 2 + x * y % 3 == 0;
    case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
    default: return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

void ApplyMask(Grid& g, int m) {
  for (int y = 0; y < g.size; ++y)
    for (int x = 0; x < g.size; ++x)
      if (!g.fn[y * g.size + x] && MaskBit(m, x, y)) g.dark[y * g.size + x] ^= 1;
}

long Penalty(const Grid& g) {
  int s = g.size;
  long p = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (int a = 0; a < s; ++a) {
      int run = 0;
      bool last = false;
      for (int b = 0; b < s; ++b) {
        bool d = pass ? g.Dark(a, b) : g.Dark(b, a);
        if (b > 0 && d == last) {
          ++run;
        } else {
          if (run >= 5) p += run - 2;
          run = 1;
          last = d;
        }
        // finder-like 1:1:3:1:1 with four light modules on one side
        if (b >= 10) {
          auto at = [&](int k) { return pass ? g.Dark(a, k) : g.Dark(k, a); };
          static const bool pat[11] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
          bool f = true, r = true;
          for (int k = 0; k < 11; ++k) {
            f = f && at(b - 10 + k) == pat[k];
            r = r && at(b - 10 + k) == pat[10 - k];
          }
          if (f) p += 40;
          if (r) p += 40;
        }
      }
      if (run >= 5) p += run - 2;
    }
  int dark = 0;
  for (int y = 0; y < s; ++y)
    for (int x = 0; x < s; ++x) {
      dark += g.Dark(x, y);
      if (x + 1 < s && y + 1 < s) {
        bool c = g.Dark(x, y);
        if (g.Dark(x + 1, y) == c && g.Dark(x, y + 1) == c && g.Dark(x + 1, y + 1) == c) p += 3;
      }
    }
  int total = s * s;
  int k = (std::abs(dark * 20 - total * 10) + total - 1) / total - 1;
  if (k > 0) p += 10L * k;
  return p;
}

}  // namespace

std::optional<Matrix> EncodeQr(std::string_view data, char level, int mask) {
  int ecl = level == 'L' ? 0 : level == 'Q' ? 2 : level == 'H' ? 3 : 1;
  // One segment in the densest mode that holds all of the data, as the printer's automatic
  // mode does for plain data: numeric, alphanumeric, else bytes.
  static const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  bool numeric = !data.empty(), alnum = !data.empty();
  for (char c : data) {
    numeric = numeric && c >= '0' && c <= '9';
    alnum = alnum && c != 0 && std::strchr(kAlnum, c) != nullptr;
  }
  int mode = numeric ? 1 : alnum ? 2 : 4;
  long n = static_cast<long>(data.size());
  long payload = numeric ? n / 3 * 10 + (n % 3 == 2 ? 7 : n % 3 == 1 ? 4 : 0)
                 : alnum ? n / 2 * 11 + (n % 2) * 6
                         : 8 * n;
  auto count_bits = [&](int v) {
    int band = v <= 9 ? 0 : v <= 26 ? 1 : 2;
    if (numeric) return 10 + 2 * band;
    if (alnum) return 9 + 2 * band;
    return band == 0 ? 8 : 16;
  };
  int ver = 1;
  for (; ver <= 40; ++ver) {
    if (n >= (1L << count_bits(ver))) continue;
    if (4 + count_bits(ver) + payload <= DataCodewords(ver, ecl) * 8L) break;
  }
  if (ver > 40) return std::nullopt;
  int capacity = DataCodewords(ver, ecl);
  std::vector<bool> bits;
  auto put = [&](unsigned v, int k) {
    for (int i = k - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
  };
  put(static_cast<unsigned>(mode), 4);
  put(static_cast<unsigned>(n), count_bits(ver));
  if (numeric) {
    for (long i = 0; i < n; i += 3) {
      long k = std::min(3L, n - i);
      unsigned v = 0;
      for (long j = 0; j < k; ++j) v = v * 10 + static_cast<unsigned>(data[i + j] - '0');
      put(v, k == 3 ? 10 : k == 2 ? 7 : 4);
    }
  } else if (alnum) {
    auto idx = [&](char c) { return static_cast<unsigned>(std::strchr(kAlnum, c) - kAlnum); };
    for (long i = 0; i < n; i += 2) {
      if (i + 1 < n) put(idx(data[i]) * 45 + idx(data[i + 1]), 11);
      else put(idx(data[i]), 6);
    }
  } else {
    for (unsigned char c : data) put(c, 8);
  }
  int cap_bits = capacity * 8;
  put(0, std::min(4, cap_bits - static_cast<int>(bits.size())));
  put(0, (8 - static_cast<int>(bits.size()) % 8) % 8);
  std::vector<std::uint8_t> cw(bits.size() / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) cw[i >> 3] |= bits[i] << (7 - (i & 7));
  for (std::uint8_t pad = 0xEC; static_cast<int>(cw.size()) < capacity; pad ^= 0xEC ^ 0x11) cw.push_back(pad);

  int blocks = kBlocks[ecl][ver], ecc_len = kEccPerBlock[ecl][ver];
  int raw = RawModules(ver) / 8;
  int short_blocks = blocks - raw % blocks, short_len = raw / blocks;
  auto div = Divisor(ecc_len);
  std::vector<std::vector<std::uint8_t>> bl;
  for (int i = 0, k = 0; i < blocks; ++i) {
    int dl = short_len - ecc_len + (i < short_blocks ? 0 : 1);
    std::vector<std::uint8_t> dat(cw.begin() + k, cw.begin() + k + dl);
    k += dl;
    auto ecc = Remainder(dat, div);
    if (i < short_blocks) dat.push_back(0);
    dat.insert(dat.end(), ecc.begin(), ecc.end());
    bl.push_back(std::move(dat));
  }
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < bl[0].size(); ++i)
    for (int j = 0; j < blocks; ++j)
      if (i != static_cast<std::size_t>(short_len - ecc_len) || j >= short_blocks) all.push_back(bl[j][i]);

  Grid g(ver * 4 + 17);
  FunctionPatterns(g, ver);
  std::size_t i = 0;
  for (int right = g.size - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    for (int vert = 0; vert < g.size; ++vert)
      for (int j = 0; j < 2; ++j) {
        int x = right - j;
        bool up = ((right + 1) & 2) == 0;
        int y = up ? g.size - 1 - vert : vert;
        if (!g.fn[y * g.size + x] && i < all.size() * 8) {
          g.dark[y * g.size + x] = (all[i >> 3] >> (7 - (i & 7))) & 1;
          ++i;
        }
      }
  }
  if (mask < 0 || mask > 7) {
    long best = LONG_MAX;
    for (int m = 0; m < 8; ++m) {
      Grid t = g;
      ApplyMask(t, m);
      FormatBits(t, ecl, m);
      long p = Penalty(t);
      if (p < best) {
        best = p;
        mask = m;
      }
    }
  }
  ApplyMask(g, mask);
  FormatBits(g, ecl, mask);
  Matrix m;
  m.size = g.size;
  m.modules = g.dark;
  return m;
}

}  // namespace zpl
