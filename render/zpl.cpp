// ZPL parsing and drawing. A label is split into commands first, so that ^PW, ^LL, ^PO and ^JM
// size the raster before anything is drawn; fields are drawn at ^FS.
#include "render/zpl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "render/barcodes.h"
#include "render/graphics.h"
#include "render/text.h"

namespace zpl {
namespace {

struct Command {
  std::string name;       // "^FO", "~DG", "^A" (the font letter starts the arguments)
  std::string_view args;  // up to the next command
};

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool IsPrefix(char c) { return c == '^' || c == '~'; }

// Splits [begin, end) into commands. Field data and comments run to the next caret; binary
// graphic data (^GFB) runs for its announced count.
std::vector<Command> Tokenize(std::string_view s) {
  std::vector<Command> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!IsPrefix(s[i])) {
      ++i;
      continue;
    }
    Command c;
    char p = s[i];
    if (i + 1 >= s.size()) break;
    char a = Upper(s[i + 1]);
    std::size_t args_at;
    if (p == '^' && a == 'A') {
      c.name = "^A";
      args_at = i + 2;
    } else {
      if (i + 2 >= s.size()) {
        c.name = std::string(1, p) + a;
        args_at = s.size();
      } else {
        c.name = std::string(1, p) + a + Upper(s[i + 2]);
        args_at = i + 3;
      }
    }
    bool data = c.name == "^FD" || c.name == "^FV" || c.name == "^FX";
    std::size_t end = args_at;
    if (c.name == "^GF" && args_at < s.size() && Upper(s[args_at]) == 'B') {
      // ^GFB,binary_count,...,row,DATA: the data are raw bytes of the binary count
      std::size_t commas = 0, k = args_at;
      long count = 0;
      while (k < s.size() && commas < 4) {
        if (s[k] == ',') ++commas;
        else if (commas == 1 && s[k] >= '0' && s[k] <= '9' && count < 100000000) count = count * 10 + (s[k] - '0');
        ++k;
      }
      end = std::min(s.size(), k + static_cast<std::size_t>(count));
    } else {
      while (end < s.size() && !(s[end] == '^' || (!data && s[end] == '~'))) ++end;
    }
    c.args = s.substr(std::min(args_at, s.size()), end - std::min(args_at, s.size()));
    out.push_back(std::move(c));
    i = end;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view args, std::size_t max_parts = 16) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    std::size_t comma = args.find(',', start);
    if (comma == std::string_view::npos) break;
    parts.push_back(args.substr(start, comma - start));
    start = comma + 1;
  }
  parts.push_back(args.substr(start));
  return parts;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\r' || v.front() == '\n' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\r' || v.back() == '\n' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Integer argument `i`, or `def` when absent or not a number; clamped to [lo, hi].
long Num(const std::vector<std::string_view>& p, std::size_t i, long def, long lo, long hi) {
  if (i >= p.size()) return def;
  std::string_view v = Trim(p[i]);
  if (v.empty()) return def;
  bool neg = false;
  if (v.front() == '-' || v.front() == '+') {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  long n = 0;
  bool any = false;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    any = true;
    if (n < 100000000) n = n * 10 + (c - '0');
  }
  if (!any) return def;
  if (neg) n = -n;
  return std::clamp(n, lo, hi);
}

double Real(const std::vector<std::string_view>& p, std::size_t i, double def) {
  if (i >= p.size()) return def;
  std::string v(Trim(p[i]));
  if (v.empty()) return def;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  return end == v.c_str() || !std::isfinite(d) ? def : d;
}

char Letter(const std::vector<std::string_view>& p, std::size_t i, char def) {
  if (i >= p.size()) return def;
  std::string_view v = Trim(p[i]);
  return v.empty() ? def : Upper(v.front());
}

std::u32string Decode(const std::string& bytes, bool utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char c = bytes[i];
    if (!utf8 || c < 0x80) {
      out += c;
      ++i;
      continue;
    }
    int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (n < 0 || i + n >= bytes.size()) {
      out += U'?';
      ++i;
      continue;
    }
    char32_t cp = c & (0x3F >> n);
    bool ok = true;
    for (int k = 1; k <= n; ++k) {
      unsigned char d = bytes[i + k];
      ok = ok && (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    out += ok ? cp : U'?';
    i += ok ? n + 1 : 1;
  }
  return out;
}

// Operations left for the label; 64-bit, since a long is 32 bits on Windows.
struct Budget {
  long long left;
  std::chrono::steady_clock::time_point deadline;
  long long since_check = 0;
  bool out = false;
  bool Spend(long long n) {
    if (out) return false;
    left -= std::max(1LL, n);
    since_check += std::max(1LL, n);
    if (left < 0) out = true;
    if (since_check > 200000) {
      since_check = 0;
      if (std::chrono::steady_clock::now() > deadline) out = true;
    }
    return !out;
  }
};

enum class Ink { Black, White, Invert };

class Canvas {
 public:
  Canvas(Raster& r, Budget& b) : r_(r), b_(b) {}
  void Dot(int x, int y, Ink ink) {
    if (!r_.Inside(x, y)) return;
    std::uint8_t& p = r_.At(x, y);
    p = ink == Ink::Black ? kInk : ink == Ink::White ? kPaper : static_cast<std::uint8_t>(255 - p);
  }
  void Rect(long x, long y, long w, long h, Ink ink) {
    long x0 = std::max(0L, x), y0 = std::max(0L, y);
    long x1 = std::min<long>(r_.width, x + w), y1 = std::min<long>(r_.height, y + h);
    if (x1 <= x0 || y1 <= y0) return;
    if (!b_.Spend((x1 - x0) * (y1 - y0) / 8)) return;
    for (long yy = y0; yy < y1; ++yy)
      for (long xx = x0; xx < x1; ++xx) Dot(static_cast<int>(xx), static_cast<int>(yy), ink);
  }
  void Blit(const Mask& m, long x, long y, Ink ink) {
    long x0 = std::max(0L, x), y0 = std::max(0L, y);
    long x1 = std::min<long>(r_.width, x + m.width), y1 = std::min<long>(r_.height, y + m.height);
    if (x1 <= x0 || y1 <= y0) return;
    if (!b_.Spend((x1 - x0) * (y1 - y0) / 8)) return;
    for (long yy = y0; yy < y1; ++yy)
      for (long xx = x0; xx < x1; ++xx)
        if (m.At(static_cast<int>(xx - x), static_cast<int>(yy - y))) Dot(static_cast<int>(xx), static_cast<int>(yy), ink);
  }

 private:
  Raster& r_;
  Budget& b_;
};

// Turns an upright field: 'R' 90 degrees clockwise, 'I' 180, 'B' 270.
Mask Rotate(const Mask& m, char o) {
  if (o != 'R' && o != 'I' && o != 'B') return m;
  Mask r = o == 'I' ? Mask(m.width, m.height) : Mask(m.height, m.width);
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      if (!m.At(x, y)) continue;
      if (o == 'R') r.At(m.height - 1 - y, x) = 1;
      else if (o == 'I') r.At(m.width - 1 - x, m.height - 1 - y) = 1;
      else r.At(y, m.width - 1 - x) = 1;
    }
  return r;
}

// Where the upright point (px, py) of a w x h field lands once turned.
void RotatePoint(int w, int h, char o, int px, int py, int& rx, int& ry) {
  switch (o) {
    case 'R': rx = h - 1 - py; ry = px; break;
    case 'I': rx = w - 1 - px; ry = h - 1 - py; break;
    case 'B': rx = py; ry = w - 1 - px; break;
    default: rx = px; ry = py; break;
  }
}

struct StoredGraphic {
  Mask mask;
};

struct Field {
  bool has_origin = false;
  bool typeset = false;  // ^FT: baseline / bottom-left origin
  int x = 0, y = 0;
  std::string data;
  bool has_data = false;
  char hex = 0;  // ^FH indicator
  bool reverse = false;
  // font
  char font = 0;
  int fh = 0, fw = 0;
  char orient = 0;
  // ^FB
  bool block = false;
  int block_width = 0, block_lines = 1, block_spacing = 0;
  char block_justify = 'L';
  // barcode or graphic pending
  std::string kind;  // "^BC", "^GB", ...
  std::vector<std::string_view> params;
  std::string_view raw;
};

class LabelRenderer {
 public:
  LabelRenderer(const RenderOptions& o, std::map<std::string, Mask>& store)
      : opt_(o), store_(store) {}

  RenderedLabel Run(const std::vector<Command>& cmds);

 private:
  void Execute(const Command& c);
  void FinishField();
  void NoteText(long x, long y, const Mask& m);
  void Note(const std::string& what) {
    if (out_.skipped.size() < 64) out_.skipped.push_back(what);
  }
  std::string FieldText() const;
  void Place(const Mask& m, int anchor_x, int anchor_y, char o, Ink ink, int cell_height = 0);
  void DrawText();
  void DrawLinear(const LinearSymbol& s, char o, int height, bool interp, bool above);
  void DrawMatrix(const Matrix& m, int module, char o);
  void DrawGraphicBox(const std::vector<std::string_view>& p, const std::string& kind);
  Ink FieldInk(Ink base) const {
    if (field_.reverse || label_reverse_) return Ink::Invert;
    return base;
  }

  const RenderOptions& opt_;
  std::map<std::string, Mask>& store_;
  RenderedLabel out_;
  Raster raster_;
  std::optional<Budget> budget_;
  std::optional<Canvas> canvas_;
  Field field_;
  int home_x_ = 0, home_y_ = 0;
  char default_font_ = 'A';
  int default_fh_ = 0, default_fw_ = 0;
  char default_orient_ = 'N';
  int by_module_ = 2;
  double by_ratio_ = 3.0;
  int by_height_ = 10;
  bool utf8_ = false;
  bool label_reverse_ = false;
};

// Bitmap fonts A-H and the rest: their nominal cell sizes (height, width) at 8 dots/mm.
void FontCell(char f, int& h, int& w) {
  switch (f) {
    case 'A': h = 9; w = 5; break;
    case 'B': h = 11; w = 7; break;
    case 'C': case 'D': h = 18; w = 10; break;
    case 'E': h = 28; w = 15; break;
    case 'F': h = 26; w = 13; break;
    case 'G': h = 60; w = 40; break;
    case 'H': h = 21; w = 13; break;
    default: h = 15; w = 12; break;  // font 0 without sizes
  }
}

RenderedLabel LabelRenderer::Run(const std::vector<Command>& cmds) {
  // Size first: ^PW, ^LL, ^JM, ^PO may come anywhere in the format.
  int dpmm = std::clamp(opt_.dots_per_mm, 1, 48);
  long width = static_cast<long>(dpmm * 25.4 * 4), height = static_cast<long>(dpmm * 25.4 * 6);
  bool half = false, invert = false;
  for (const Command& c : cmds) {
    auto p = Split(c.args, 4);
    if (c.name == "^PW") width = Num(p, 0, width, 2, 100000);
    else if (c.name == "^LL") height = Num(p, 0, height, 1, 100000);
    else if (c.name == "^JM") half = Letter(p, 0, 'A') == 'B';
    else if (c.name == "^PO") invert = Letter(p, 0, 'N') == 'I';
  }
  if (width > opt_.max_width || height > opt_.max_height) Note("label size cut to the largest media");
  width = std::min<long>(width, opt_.max_width);
  height = std::min<long>(height, opt_.max_height);
  if (half) {  // half density: every dot of the format is two of the printer's
    width /= 2;
    height /= 2;
    dpmm = std::max(1, dpmm / 2);
  }
  out_.dots_per_mm = dpmm;
  raster_ = Raster(static_cast<int>(width), static_cast<int>(height));
  budget_.emplace(Budget{opt_.max_operations, std::chrono::steady_clock::now() + opt_.max_time});
  canvas_.emplace(raster_, *budget_);
  for (const Command& c : cmds) {
    if (!budget_->Spend(1 + static_cast<long long>(c.args.size()) / 64)) break;
    Execute(c);
    if (budget_->out) break;
  }
  if (!budget_->out && (field_.has_origin || field_.has_data)) FinishField();
  out_.stopped = budget_->out;
  if (out_.stopped) Note("stopped: operation or time budget spent");
  if (invert) std::reverse(raster_.pixels.begin(), raster_.pixels.end());
  out_.image = std::move(raster_);
  return std::move(out_);
}

std::string LabelRenderer::FieldText() const {
  if (!field_.hex) return field_.data;
  std::string out;
  const std::string& d = field_.data;
  auto hv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = Upper(c);
    return (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
  };
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] == field_.hex && i + 2 < d.size() && hv(d[i + 1]) >= 0 && hv(d[i + 2]) >= 0) {
      out += static_cast<char>(hv(d[i + 1]) * 16 + hv(d[i + 2]));
      i += 2;
    } else {
      out += d[i];
    }
  }
  return out;
}

void LabelRenderer::Place(const Mask& m, int ax, int ay, char o, Ink ink, int cell_height) {
  Mask r = Rotate(m, o);
  if (!field_.typeset) {
    // ^FO: the turned field's cell (a text's ^A height, without its descenders) at the origin
    int ch = cell_height > 0 ? std::min(cell_height, m.height) : m.height;
    int x0, y0, x1, y1;
    RotatePoint(m.width, m.height, o, 0, 0, x0, y0);
    RotatePoint(m.width, m.height, o, m.width - 1, ch - 1, x1, y1);
    long px = home_x_ + field_.x - std::min(x0, x1), py = home_y_ + field_.y - std::min(y0, y1);
    canvas_->Blit(r, px, py, ink);
    NoteText(px, py, r);
    return;
  }
  int rx, ry;
  RotatePoint(m.width, m.height, o, ax, ay, rx, ry);
  long px = home_x_ + field_.x - rx, py = home_y_ + field_.y - ry;
  canvas_->Blit(r, px, py, ink);
  NoteText(px, py, r);
}

void LabelRenderer::NoteText(long x, long y, const Mask& m) {
  TextBox box{static_cast<int>(x), static_cast<int>(y), m.width, m.height};
  if (field_.kind.empty()) {
    if (out_.text_boxes.size() < 4096) out_.text_boxes.push_back(box);
  } else if (field_.kind[1] == 'B' && out_.code_boxes.size() < 4096) {
    out_.code_boxes.push_back(box);
  }
}

void LabelRenderer::DrawText() {
  char font = field_.font ? field_.font : default_font_;
  int h = field_.font ? field_.fh : default_fh_;
  int w = field_.font ? field_.fw : default_fw_;
  int ch, cw;
  FontCell(font, ch, cw);
  if (font == '0') {
    if (h <= 0 && w > 0) h = w;
    if (h <= 0) h = ch;
    if (w <= 0) w = h;
  } else {  // bitmap fonts grow in whole multiples of their cell
    int mh = h > 0 ? std::max(1, h / ch) : (w > 0 ? std::max(1, w / cw) : 1);
    int mw = w > 0 ? std::max(1, w / cw) : mh;
    h = ch * mh;
    w = cw * mw;
  }
  h = std::clamp(h, 1, 2000);
  w = std::clamp(w, 1, 2000);
  char o = field_.orient ? field_.orient : default_orient_;
  std::u32string text = Decode(FieldText(), utf8_);
  int max_adv = std::max(raster_.width, raster_.height) + 2 * w;
  if (!field_.block) {
    if (!budget_->Spend(static_cast<long long>(text.size()) * 16)) return;
    if (!budget_->Spend(static_cast<long long>(std::min(TextAdvance(text, h, w), max_adv)) * h / 8)) return;
    TextLine line = DrawTextLine(text, h, w, max_adv);
    Place(line.mask, 0, line.baseline, o, FieldInk(Ink::Black), h);
    return;
  }
  // ^FB: word wrap to the block width, "\&" a line break, at most `lines` lines.
  std::vector<std::u32string> lines;
  std::u32string cur;
  int bw = std::clamp(field_.block_width, 1, max_adv);
  auto flush = [&] {
    lines.push_back(cur);
    cur.clear();
  };
  std::size_t i = 0;
  while (i < text.size() && static_cast<int>(lines.size()) < field_.block_lines) {
    if (text[i] == U'\\' && i + 1 < text.size() && text[i + 1] == U'&') {
      flush();
      i += 2;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] != U' ' && !(text[j] == U'\\' && j + 1 < text.size() && text[j + 1] == U'&')) ++j;
    std::u32string word = text.substr(i, j - i);
    if (!budget_->Spend(static_cast<long long>(word.size()) * 16)) return;
    if (static_cast<long>(lines.size() + 1) * (h + field_.block_spacing) > raster_.height + h) break;
    std::u32string trial = cur.empty() ? word : cur + U' ' + word;
    if (!cur.empty() && TextAdvance(trial, h, w) > bw) {
      flush();
      cur = word;
    } else {
      cur = trial;
    }
    i = j;
    if (i < text.size() && text[i] == U' ') ++i;
  }
  if (!cur.empty() && static_cast<int>(lines.size()) < field_.block_lines) flush();
  if (lines.empty()) return;
  int line_h = h + field_.block_spacing;
  Mask block(bw, std::max(1, static_cast<int>(lines.size()) * line_h - field_.block_spacing + h / 4 + 1));
  int first_baseline = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    TextLine tl = DrawTextLine(lines[k], h, w, bw);
    int adv = std::min(TextAdvance(lines[k], h, w), bw);
    int off = field_.block_justify == 'C' ? (bw - adv) / 2 : field_.block_justify == 'R' ? bw - adv : 0;
    int top = static_cast<int>(k) * line_h;
    if (k == 0) first_baseline = tl.baseline;
    for (int y = 0; y < tl.mask.height; ++y)
      for (int x = 0; x < tl.mask.width; ++x)
        if (tl.mask.At(x, y) && x + off < block.width && top + y < block.height) block.At(x + off, top + y) = 1;
  }
  // ^FT with a block: the origin is the last line's baseline.
  int anchor_y = first_baseline + static_cast<int>(lines.size() - 1) * line_h;
  Place(block, 0, anchor_y, o, FieldInk(Ink::Black), static_cast<int>(lines.size() - 1) * line_h + h);
}

void LabelRenderer::DrawLinear(const LinearSymbol& s, char o, int height, bool interp, bool above) {
  long total = 0;
  int mw = by_module_;
  int wide = std::max(mw + 1, static_cast<int>(std::lround(mw * by_ratio_)));
  for (std::size_t i = 0; i < s.elements.size(); ++i)
    total += (!s.wide.empty() && s.wide[i]) ? wide : s.elements[i] * mw;
  if (total <= 0 || total > opt_.max_width) {
    Note(field_.kind + ": wider than the label");
    return;
  }
  height = std::clamp(height, 1, std::max(1, raster_.height));
  if (!budget_->Spend(static_cast<long long>(total) * height / 8)) return;
  int th = 0;
  TextLine line;
  if (interp) {
    // The printer's interpretation line: about 7 modules tall, 6 wide a digit, 3 below the bars.
    int h = field_.font ? std::max(field_.fh, 1) : 9 * mw;
    int w = field_.font && field_.fw > 0 ? field_.fw : 11 * mw;
    h = std::min(h, 500);
    line = DrawTextLine(Decode(s.text, false), h, std::min(w, 500), static_cast<int>(total) + 1000);
    th = line.mask.height + 3 * mw;
  }
  Mask m(static_cast<int>(total), height + th);
  int bars_top = above ? th : 0;
  long x = 0;
  for (std::size_t i = 0; i < s.elements.size(); ++i) {
    int w = (!s.wide.empty() && s.wide[i]) ? wide : s.elements[i] * mw;
    if (i % 2 == 0) m.Fill(static_cast<int>(x), bars_top, w, height);
    x += w;
  }
  if (interp) {
    int tx = (m.width - line.mask.width) / 2;
    int ty = above ? 0 : height + 3 * mw;
    for (int yy = 0; yy < line.mask.height; ++yy)
      for (int xx = 0; xx < line.mask.width; ++xx)
        if (line.mask.At(xx, yy) && tx + xx >= 0 && tx + xx < m.width && ty + yy < m.height) m.At(tx + xx, ty + yy) = 1;
  }
  // ^FT: the bars' bottom-left corner
  Place(m, 0, bars_top + height - 1, o, FieldInk(Ink::Black));
  if (interp && o == 'N' && out_.text_boxes.size() < 4096) {
    int top = home_y_ + field_.y - (field_.typeset ? bars_top + height - 1 : 0);
    out_.text_boxes.push_back({home_x_ + field_.x, above ? top : top + height, m.width, th});
  }
}

void LabelRenderer::DrawMatrix(const Matrix& mx, int module, char o) {
  module = std::clamp(module, 1, 100);
  long side = static_cast<long>(mx.size) * module;
  if (side > opt_.max_width) {
    Note(field_.kind + ": larger than the label");
    return;
  }
  if (!budget_->Spend(side * side / 8)) return;
  Mask m(static_cast<int>(side), static_cast<int>(side));
  for (int y = 0; y < mx.size; ++y)
    for (int x = 0; x < mx.size; ++x)
      if (mx.Dark(x, y)) m.Fill(x * module, y * module, module, module);
  Place(m, 0, m.height - 1, o, FieldInk(Ink::Black));
}

void LabelRenderer::DrawGraphicBox(const std::vector<std::string_view>& p, const std::string& kind) {
  int ox = home_x_ + field_.x, oy = home_y_ + field_.y;
  Ink base;
  auto color = [&](std::size_t i) { return Letter(p, i, 'B') == 'W' ? Ink::White : Ink::Black; };
  if (kind == "^GB") {
    long t = Num(p, 2, 1, 1, 32000);
    long w = std::max(Num(p, 0, t, 1, 32000), t), h = std::max(Num(p, 1, t, 1, 32000), t);
    base = color(3);
    long r = Num(p, 4, 0, 0, 8);
    Ink ink = FieldInk(base);
    if (field_.typeset) oy -= static_cast<int>(h);
    if (r == 0) {
      if (t * 2 >= std::min(w, h)) {
        canvas_->Rect(ox, oy, w, h, ink);
        return;
      }
      canvas_->Rect(ox, oy, w, t, ink);
      canvas_->Rect(ox, oy + h - t, w, t, ink);
      canvas_->Rect(ox, oy + t, t, h - 2 * t, ink);
      canvas_->Rect(ox + w - t, oy + t, t, h - 2 * t, ink);
      return;
    }
    // rounded: corner radius r/8 of half the shorter side
    double rad = std::min(w, h) / 2.0 * static_cast<double>(r) / 8.0;
    long x0 = std::max<long>(0, ox), y0 = std::max<long>(0, oy);
    long x1 = std::min<long>(raster_.width, ox + w), y1 = std::min<long>(raster_.height, oy + h);
    if (x1 <= x0 || y1 <= y0 || !budget_->Spend((x1 - x0) * (y1 - y0) / 4)) return;
    auto inside = [&](double px, double py, double inset) {
      double l = inset, tp = inset, rr = w - inset, bb = h - inset, ra = std::max(0.0, rad - inset);
      if (px < l || py < tp || px > rr || py > bb) return false;
      double cx = std::clamp(px, l + ra, rr - ra), cy = std::clamp(py, tp + ra, bb - ra);
      return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= ra * ra;
    };
    for (long y = y0; y < y1; ++y)
      for (long x = x0; x < x1; ++x) {
        double px = x - ox + 0.5, py = y - oy + 0.5;
        if (inside(px, py, 0) && !inside(px, py, static_cast<double>(t))) canvas_->Dot(static_cast<int>(x), static_cast<int>(y), ink);
      }
    return;
  }
  long w, h, t;
  if (kind == "^GC") {
    // The printer strokes the circle on its diameter: the ink reaches half a line beyond it.
    long d = Num(p, 0, 3, 3, 4095);
    t = Num(p, 1, 1, 1, 4095);
    w = h = d + t;
    ox -= static_cast<int>(t / 2);
    oy -= static_cast<int>(t / 2);
    t = std::min(t, w / 2);
    base = color(2);
  } else if (kind == "^GE") {
    w = Num(p, 0, 3, 3, 4095);
    h = Num(p, 1, 3, 3, 4095);
    t = Num(p, 2, 1, 1, 4095);
    base = color(3);
  } else {  // ^GD
    w = Num(p, 0, 3, 3, 32000);
    h = Num(p, 1, 3, 3, 32000);
    t = Num(p, 2, 1, 1, 32000);
    base = color(3);
    char dir = Letter(p, 4, 'R');
    Ink ink = FieldInk(base);
    if (field_.typeset) oy -= static_cast<int>(h);
    long y0 = std::max<long>(0, oy), y1 = std::min<long>(raster_.height, oy + h);
    if (y1 <= y0 || !budget_->Spend((y1 - y0) * t / 8)) return;
    for (long y = y0; y < y1; ++y) {
      double f = static_cast<double>(y - oy) / static_cast<double>(std::max(1L, h - 1));
      // 'R' leans right: "/" (starts bottom-left); 'L' leans left: "\"
      long x = ox + static_cast<long>(std::lround((dir == 'L' ? f : 1.0 - f) * static_cast<double>(w - t)));
      canvas_->Rect(x, y, t, 1, ink);
    }
    return;
  }
  Ink ink = FieldInk(base);
  if (field_.typeset) oy -= static_cast<int>(h);
  long x0 = std::max<long>(0, ox), y0 = std::max<long>(0, oy);
  long x1 = std::min<long>(raster_.width, ox + w), y1 = std::min<long>(raster_.height, oy + h);
  if (x1 <= x0 || y1 <= y0 || !budget_->Spend((x1 - x0) * (y1 - y0) / 4)) return;
  double a = w / 2.0, b = h / 2.0, ai = std::max(0.0, a - t), bi = std::max(0.0, b - t);
  for (long y = y0; y < y1; ++y)
    for (long x = x0; x < x1; ++x) {
      double dx = x - ox + 0.5 - a, dy = y - oy + 0.5 - b;
      bool outer = (dx * dx) / (a * a) + (dy * dy) / (b * b) <= 1.0;
      bool inner = ai > 0 && bi > 0 && (dx * dx) / (ai * ai) + (dy * dy) / (bi * bi) < 1.0;
      if (outer && !inner) canvas_->Dot(static_cast<int>(x), static_cast<int>(y), ink);
    }
}

void LabelRenderer::FinishField() {
  const std::string kind = field_.kind;
  auto& p = field_.params;
  char o = Letter(p, 0, field_.orient ? field_.orient : default_orient_);
  if (o != 'N' && o != 'R' && o != 'I' && o != 'B') o = 'N';
  bool yes_default = true;
  auto yn = [&](std::size_t i, bool def) {
    char c = Letter(p, i, def ? 'Y' : 'N');
    return c == 'Y';
  };
  (void)yes_default;
  std::string text = FieldText();
  if (kind.empty()) {
    if (field_.has_data) DrawText();
  } else if (kind == "^GB" || kind == "^GC" || kind == "^GE" || kind == "^GD") {
    DrawGraphicBox(p, kind);
  } else if (kind == "^BC") {
    char mode = Letter(p, 5, 'N');
    auto s = EncodeCode128(text, mode);
    if (s) DrawLinear(*s, o, static_cast<int>(Num(p, 1, by_height_, 1, 32000)), yn(2, true), yn(3, false));
    else Note("^BC: no data it can encode");
  } else if (kind == "^B3") {
    auto s = EncodeCode39(text, yn(1, false));
    if (s) DrawLinear(*s, o, static_cast<int>(Num(p, 2, by_height_, 1, 32000)), yn(3, true), yn(4, false));
    else Note("^B3: no data it can encode");
  } else if (kind == "^BE" || kind == "^BU") {
    auto s = kind == "^BE" ? EncodeEan13(text) : EncodeUpcA(text);
    if (s) DrawLinear(*s, o, static_cast<int>(Num(p, 1, by_height_, 1, 32000)), yn(2, true), yn(3, false));
  } else if (kind == "^B2") {
    auto s = EncodeInterleaved2of5(text, yn(4, false));
    if (s) DrawLinear(*s, o, static_cast<int>(Num(p, 1, by_height_, 1, 32000)), yn(2, true), yn(3, false));
    else Note("^B2: no digits");
  } else if (kind == "^BQ") {
    // Field data: error correction letter, input mode, a comma, then the data.
    int mag = static_cast<int>(Num(p, 2, out_.dots_per_mm >= 12 ? 3 : 2, 1, 10));
    char level = Letter(p, 3, 'Q');
    std::string_view d = text;
    if (d.size() >= 3 && d[2] == ',') {
      char l = Upper(d[0]);
      if (l == 'H' || l == 'Q' || l == 'M' || l == 'L') level = l;
      bool manual = Upper(d[1]) == 'M';
      d.remove_prefix(3);
      if (manual && !d.empty()) {
        char m = Upper(d[0]);
        d.remove_prefix(1);
        if (m == 'B' && d.size() >= 4) d.remove_prefix(4);
      }
    }
    long mask = Num(p, 4, -1, -1, 7);
    auto m = EncodeQr(d, level, static_cast<int>(mask));
    // The printer sets a QR code below its ^FO origin by the ^BY bar height (10 unless set).
    if (!field_.typeset) field_.y += by_height_;
    if (m) DrawMatrix(*m, mag, 'N');
    else Note("^BQ: too much data");
  } else if (kind == "^BX") {
    int module = static_cast<int>(Num(p, 1, by_module_, 1, 100));
    if (Num(p, 2, 200, 0, 200) != 200) {
      Note("^BX: only quality 200 is drawn");
    } else {
      auto m = EncodeDataMatrix(text);
      if (m) DrawMatrix(*m, module, o);
      else Note("^BX: too much data");
    }
  } else if (kind == "^GF") {
    auto gp = Split(field_.raw, 5);
    char fmt = Letter(gp, 0, 'A');
    std::string error;
    long total = Num(gp, 2, 0, 0, 1L << 30);
    long row = Num(gp, 3, 0, 0, 1L << 30);
    std::string_view data = gp.size() >= 5 ? gp[4] : std::string_view();
    if (fmt == 'B' && gp.size() >= 5) data = gp[4];
    if (!budget_->Spend(static_cast<long long>(data.size()))) return;
    auto m = DecodeGraphic(fmt, total, row, data, GraphicLimits{static_cast<long>(raster_.width) * raster_.height / 8 + 1, raster_.width / 8 + 1}, error);
    if (m) Place(*m, 0, m->height - 1, 'N', FieldInk(Ink::Black));
    else Note("^GF: " + error);
  } else if (kind == "^XG" || kind == "^IM") {
    auto gp = Split(field_.raw, 3);
    std::string name(Trim(gp[0]));
    for (char& c : name) c = Upper(c);
    if (name.find(':') == std::string::npos) name = "R:" + name;
    if (name.find('.') == std::string::npos) name += ".GRF";
    auto it = store_.find(name);
    if (it == store_.end()) {
      Note(kind + ": no graphic " + name);
    } else {
      int mx = kind == "^XG" ? static_cast<int>(Num(gp, 1, 1, 1, 10)) : 1;
      int my = kind == "^XG" ? static_cast<int>(Num(gp, 2, 1, 1, 10)) : 1;
      const Mask& g = it->second;
      if (static_cast<long>(g.width) * mx > opt_.max_width || static_cast<long>(g.height) * my > opt_.max_height) {
        Note(kind + ": larger than the label");
      } else if (mx == 1 && my == 1) {
        Place(g, 0, g.height - 1, 'N', FieldInk(Ink::Black));
      } else {
        Mask big(g.width * mx, g.height * my);
        for (int y = 0; y < g.height; ++y)
          for (int x = 0; x < g.width; ++x)
            if (g.At(x, y)) big.Fill(x * mx, y * my, mx, my);
        Place(big, 0, big.height - 1, 'N', FieldInk(Ink::Black));
      }
    }
  } else {
    Note(kind + ": not drawn");
  }
  field_ = Field{};
}

void LabelRenderer::Execute(const Command& c) {
  const std::string& n = c.name;
  auto p = Split(c.args);
  if (n == "^FO" || n == "^FT") {
    if (field_.has_origin && (field_.has_data || !field_.kind.empty())) FinishField();
    field_.has_origin = true;
    field_.typeset = n == "^FT";
    field_.x = static_cast<int>(Num(p, 0, 0, -32000, 32000));
    field_.y = static_cast<int>(Num(p, 1, 0, -32000, 32000));
  } else if (n == "^FD" || n == "^FV") {
    std::string d;
    for (char ch : c.args)
      if (ch != '\r' && ch != '\n') d += ch;
    field_.data += d;
    field_.has_data = true;
  } else if (n == "^FS") {
    FinishField();
  } else if (n == "^FH") {
    std::string_view a = Trim(c.args);
    field_.hex = a.empty() ? '_' : a.front();
  } else if (n == "^FR") {
    field_.reverse = true;
  } else if (n == "^FB") {
    field_.block = true;
    field_.block_width = static_cast<int>(Num(p, 0, 0, 0, 9999));
    field_.block_lines = static_cast<int>(Num(p, 1, 1, 1, 9999));
    field_.block_spacing = static_cast<int>(Num(p, 2, 0, -9999, 9999));
    field_.block_justify = Letter(p, 3, 'L');
    if (field_.block_width <= 0) field_.block = false;
  } else if (n == "^FW") {
    char o = Letter(p, 0, 'N');
    if (o == 'N' || o == 'R' || o == 'I' || o == 'B') default_orient_ = o;
  } else if (n == "^A") {
    // ^Afo,h,w: the font letter, then orientation
    std::string_view a = c.args;
    char f = a.empty() ? '0' : Upper(a.front());
    if (f == '@') {
      f = '0';
    }
    auto q = Split(a.size() > 1 ? a.substr(1) : std::string_view(), 4);
    field_.font = f;
    char o = Letter(q, 0, 0);
    field_.orient = (o == 'N' || o == 'R' || o == 'I' || o == 'B') ? o : 0;
    field_.fh = static_cast<int>(Num(q, 1, 0, 0, 32000));
    field_.fw = static_cast<int>(Num(q, 2, 0, 0, 32000));
  } else if (n == "^CF") {
    std::string_view a = Trim(c.args);
    if (!a.empty() && a.front() != ',') default_font_ = Upper(a.front());
    default_fh_ = static_cast<int>(Num(p, 1, default_fh_, 0, 32000));
    default_fw_ = static_cast<int>(Num(p, 2, default_fw_, 0, 32000));
    if (p.size() < 3) default_fw_ = 0;
  } else if (n == "^CI") {
    long ci = Num(p, 0, 0, 0, 255);
    utf8_ = ci == 28 || ci == 29 || ci == 30;
  } else if (n == "^LH") {
    home_x_ = static_cast<int>(Num(p, 0, home_x_, 0, 32000));
    home_y_ = static_cast<int>(Num(p, 1, home_y_, 0, 32000));
  } else if (n == "^BY") {
    by_module_ = static_cast<int>(Num(p, 0, by_module_, 1, 10));
    double r = Real(p, 1, by_ratio_);
    by_ratio_ = std::clamp(r, 2.0, 3.0);
    by_height_ = static_cast<int>(Num(p, 2, by_height_, 1, 32000));
  } else if (n == "^BC" || n == "^B3" || n == "^BQ" || n == "^BX" || n == "^BE" || n == "^BU" || n == "^B2" ||
             n == "^GB" || n == "^GC" || n == "^GE" || n == "^GD" || n == "^GF" || n == "^XG" || n == "^IM") {
    field_.kind = n;
    field_.params = p;
    field_.raw = c.args;
    // A graphic needs no ^FD: it is drawn now unless field data follow (^GB...^FS).
    if (n[1] == 'G' || n == "^XG" || n == "^IM") FinishField();
  } else if (n == "^LR") {
    label_reverse_ = Letter(p, 0, 'N') == 'Y';
  } else if (n[1] == 'B') {
    field_.kind = n;  // a barcode this renderer does not draw: said at ^FS
  } else if (n == "^XA" || n == "^XZ" || n == "^PW" || n == "^LL" || n == "^PO" || n == "^JM" || n == "^FX" ||
             n == "^PQ" || n == "^PR" || n == "^MD" || n == "^MN" || n == "^MM" || n == "^MT" || n == "^LS" ||
             n == "^LT" || n == "^PM" || n == "^JU" || n == "~SD" || n == "^MU" || n == "^FN" || n == "^XB" ||
             n == "~TA" || n == "~JS" || n == "^MF" || n == "^CC" || n == "~CC" || n == "^CW" || n == "^FP" ||
             n == "^PF" || n == "^SZ" || n == "^MC" || n == "^PA" || n == "^JZ" || n == "~DG") {
    // no picture of their own (printing, media and memory settings)
  } else {
    ++out_.unknown_commands;
    Note(n + ": unknown");
  }
}

// ~DGd:name.x,total,row,data
std::pair<std::string, std::optional<Mask>> DecodeStored(std::string_view args, std::string& error) {
  auto p = Split(args, 4);
  std::string name(Trim(p[0]));
  for (char& c : name) c = Upper(c);
  if (name.find(':') == std::string::npos) name = "R:" + name;
  if (name.find('.') == std::string::npos) name += ".GRF";
  long total = Num(p, 1, 0, 0, 1L << 30), row = Num(p, 2, 0, 0, 1L << 30);
  std::string_view data = p.size() >= 4 ? p[3] : std::string_view();
  return {name, DecodeGraphic('A', total, row, data, GraphicLimits{}, error)};
}

}  // namespace

Document::Document(std::string_view bytes) : bytes_(bytes) {
  // Labels: ^XA to the next ^XZ; stored graphics anywhere.
  std::size_t i = 0;
  std::size_t open = std::string::npos;
  while (i + 2 < bytes_.size()) {
    char p = bytes_[i];
    if (p == '^' || p == '~') {
      char a = Upper(bytes_[i + 1]), b = Upper(bytes_[i + 2]);
      if (p == '^' && a == 'X' && b == 'A' && open == std::string::npos) open = i;
      else if (p == '^' && a == 'X' && b == 'Z' && open != std::string::npos) {
        labels_.push_back({open, i + 3});
        open = std::string::npos;
      } else if (p == '~' && a == 'D' && b == 'G') {
        stored_.push_back(i);
      }
    }
    ++i;
  }
  if (open != std::string::npos) labels_.push_back({open, bytes_.size()});  // unfinished last label
}

Document::~Document() = default;

RenderedLabel Document::Render(int index, const RenderOptions& options) const {
  if (index < 0 || index >= LabelCount()) return {};
  const Span& span = labels_[index];
  // The printer's memory as this label finds it: every ~DG before its end, in order, bounded.
  std::map<std::string, Mask> store;
  std::vector<std::string> notes;
  long stored_bytes = 0;
  for (std::size_t at : stored_) {
    if (at >= span.end) break;
    std::size_t end = at + 3;
    while (end < bytes_.size() && bytes_[end] != '^' && bytes_[end] != '~') ++end;
    std::string error;
    auto [name, m] = DecodeStored(std::string_view(bytes_).substr(at + 3, end - at - 3), error);
    if (!m) {
      notes.push_back("~DG " + name + ": " + error);
      continue;
    }
    stored_bytes += static_cast<long>(m->bits.size());
    if (stored_bytes > 64L * 1024 * 1024) {
      notes.push_back("~DG: memory full");
      break;
    }
    store[name] = std::move(*m);
  }
  std::string_view label = std::string_view(bytes_).substr(span.begin, span.end - span.begin);
  LabelRenderer r(options, store);
  RenderedLabel out = r.Run(Tokenize(label));
  out.skipped.insert(out.skipped.begin(), notes.begin(), notes.end());
  return out;
}

LabelSet::LabelSet(const std::vector<LabelFile>& files) {
  for (const LabelFile& f : files) {
    names_.push_back(f.name);
    docs_.push_back(std::make_unique<Document>(f.bytes));
    total_ += docs_.back()->LabelCount();
  }
}

RenderedLabel LabelSet::Render(int index, const RenderOptions& options, std::string* file_name) const {
  for (std::size_t k = 0; k < docs_.size(); ++k) {
    int n = docs_[k]->LabelCount();
    if (index < n) {
      if (file_name) *file_name = names_[k];
      return docs_[k]->Render(index, options);
    }
    index -= n;
  }
  return {};
}

}  // namespace zpl
