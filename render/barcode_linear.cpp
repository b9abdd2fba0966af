// Linear barcode encoders: Code 128, Code 39, EAN-13/UPC-A, interleaved 2 of 5.
#include "render/barcodes.h"

#include <cstring>

namespace zpl {
namespace {

// Bar/space widths of Code 128 values 0-105; 106 is the stop (seven elements).
const char* const kCode128[107] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

enum { kCodeC = 99, kCodeB = 100, kCodeA = 101, kFnc1 = 102, kStartA = 103, kStartB = 104, kStartC = 105 };
enum Subset { A, B, C };

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int DigitRun(std::string_view s, std::size_t i) {
  int n = 0;
  while (i + n < s.size() && IsDigit(s[i + n])) ++n;
  return n;
}

bool ValueIn(Subset set, unsigned char c, int& value) {
  if (set == B) {
    if (c < 32 || c > 127) return false;
    value = c - 32;
    return true;
  }
  if (set == A) {
    if (c >= 96) return false;
    value = c < 32 ? c + 64 : c - 32;
    return true;
  }
  return false;
}

LinearSymbol FromValues(const std::vector<int>& values, std::string text) {
  int sum = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) sum += values[i] * static_cast<int>(i);
  LinearSymbol s;
  auto add = [&](int v) {
    for (const char* p = kCode128[v]; *p; ++p) s.elements.push_back(*p - '0');
  };
  for (int v : values) add(v);
  add(sum % 103);
  add(106);
  s.text = std::move(text);
  return s;
}

// Automatic subsets: C for runs of digits worth it, B otherwise, A for control characters.
void EncodeAuto(std::string_view d, std::vector<int>& values, bool fnc1_first) {
  Subset set;
  std::size_t i = 0;
  int lead = DigitRun(d, 0);
  if (lead >= 4 || (lead >= 2 && lead == static_cast<int>(d.size()))) {
    set = C;
    values.push_back(kStartC);
  } else {
    bool control = false;
    for (unsigned char c : d) {
      if (c < 32) { control = true; break; }
      if (c >= 96) break;
    }
    set = control ? A : B;
    values.push_back(control ? kStartA : kStartB);
  }
  if (fnc1_first) values.push_back(kFnc1);
  while (i < d.size()) {
    int run = DigitRun(d, i);
    if (set == C) {
      if (run >= 2) {
        values.push_back((d[i] - '0') * 10 + (d[i + 1] - '0'));
        i += 2;
        continue;
      }
      set = B;
      values.push_back(kCodeB);
    }
    bool to_c = run >= 6 || (run >= 4 && i + run == d.size());
    if (to_c) {
      if (run % 2) {  // the odd digit stays in the current subset
        int v = 0;
        ValueIn(set, d[i], v);
        values.push_back(v);
        ++i;
      }
      set = C;
      values.push_back(kCodeC);
      continue;
    }
    unsigned char c = d[i];
    int v = 0;
    if (!ValueIn(set, c, v)) {
      Subset other = set == A ? B : A;
      if (!ValueIn(other, c, v)) {  // beyond ASCII: Code 128 has no such character
        values.push_back(set == B ? kFnc1 - 2 : kFnc1 - 1);  // FNC4 is 100 in B, 101 in A
        c = static_cast<unsigned char>(c - 128);
        if (!ValueIn(set, c, v) && !ValueIn(other, c, v)) return;
        if (!ValueIn(set, c, v)) {
          values.push_back(98);
          ValueIn(other, c, v);
        }
        values.push_back(v);
        ++i;
        continue;
      }
      set = other;
      values.push_back(set == A ? kCodeA : kCodeB);
    }
    values.push_back(v);
    ++i;
  }
}

}  // namespace

std::optional<LinearSymbol> EncodeCode128(std::string_view d, char mode) {
  std::vector<int> values;
  std::string text;
  if (mode != 'N') {
    if (d.empty()) return std::nullopt;
    EncodeAuto(d, values, mode == 'D');
    if (values.size() < 2) return std::nullopt;
    return FromValues(values, std::string(d));
  }
  Subset set = B;
  std::size_t i = 0;
  if (d.size() >= 2 && d[0] == '>' && (d[1] == '9' || d[1] == ':' || d[1] == ';')) {
    set = d[1] == '9' ? A : d[1] == ':' ? B : C;
    i = 2;
  }
  values.push_back(set == A ? kStartA : set == B ? kStartB : kStartC);
  while (i < d.size()) {
    unsigned char c = d[i];
    if (c == '>' && i + 1 < d.size()) {
      char k = d[i + 1];
      int code = -1;
      switch (k) {
        case '5': code = set == C ? -2 : kCodeC; set = C; break;
        case '6': code = set == B ? -2 : (set == C ? kCodeB : kCodeB); set = B; break;
        case '7': code = set == A ? -2 : (set == C ? kCodeA : kCodeA); set = A; break;
        case '8': code = kFnc1; break;
        case '0': code = -3; break;  // ">" itself
        default: break;
      }
      if (code >= 0) values.push_back(code);
      if (code != -1) {
        i += 2;
        if (code == -3) {
          int v = 0;
          if (set == C || !ValueIn(set, '>', v)) return std::nullopt;
          values.push_back(v);
          text += '>';
        }
        continue;
      }
    }
    if (set == C) {
      if (i + 1 < d.size() && IsDigit(d[i]) && IsDigit(d[i + 1])) {
        values.push_back((d[i] - '0') * 10 + (d[i + 1] - '0'));
        text.append(d.substr(i, 2));
        i += 2;
        continue;
      }
      // a lone digit or another character: on in subset B
      values.push_back(kCodeB);
      set = B;
      continue;
    }
    int v = 0;
    if (ValueIn(set, c, v)) {
      values.push_back(v);
      text += static_cast<char>(c);
    }
    ++i;
  }
  if (values.size() < 2) return std::nullopt;
  return FromValues(values, text);
}

namespace {
const char kCode39Chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";
const unsigned short kCode39[] = {0x034, 0x121, 0x061, 0x160, 0x031, 0x130, 0x070, 0x025, 0x124,
                                  0x064, 0x109, 0x049, 0x148, 0x019, 0x118, 0x058, 0x00D, 0x10C,
                                  0x04C, 0x01C, 0x103, 0x043, 0x142, 0x013, 0x112, 0x052, 0x007,
                                  0x106, 0x046, 0x016, 0x181, 0x0C1, 0x1C0, 0x091, 0x190, 0x0D0,
                                  0x085, 0x184, 0x0C4, 0x0A8, 0x0A2, 0x08A, 0x02A};
const unsigned short kCode39Star = 0x094;

void AddTwoWidth(LinearSymbol& s, unsigned pattern, int count) {
  for (int k = count - 1; k >= 0; --k) {
    s.elements.push_back(1);
    s.wide.push_back((pattern >> k) & 1);
  }
}
}  // namespace

std::optional<LinearSymbol> EncodeCode39(std::string_view d, bool check) {
  LinearSymbol s;
  std::string body;
  int sum = 0;
  for (char ch : d) {
    char c = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
    const char* p = c ? std::strchr(kCode39Chars, c) : nullptr;
    if (!p) continue;  // not in Code 39: left out, as the printer does
    body += c;
    sum += static_cast<int>(p - kCode39Chars);
  }
  if (body.empty()) return std::nullopt;
  if (check) body += kCode39Chars[sum % 43];
  auto add = [&](unsigned pattern) {
    if (!s.elements.empty()) {  // the narrow gap between characters
      s.elements.push_back(1);
      s.wide.push_back(false);
    }
    AddTwoWidth(s, pattern, 9);
  };
  add(kCode39Star);
  for (char c : body) add(kCode39[std::strchr(kCode39Chars, c) - kCode39Chars]);
  add(kCode39Star);
  s.text = "*" + body + "*";
  return s;
}

namespace {
const char* const kEanL[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                               "0110001", "0101111", "0111011", "0110111", "0001011"};
const char* const kEanParity[10] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                    "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};

void AddBits(std::vector<int>& runs, const std::string& bits) {
  // bits start with a bar; runs alternate
  char cur = '1';
  int n = 0;
  for (char b : bits) {
    if (b == cur) {
      ++n;
    } else {
      runs.push_back(n);
      cur = b;
      n = 1;
    }
  }
  runs.push_back(n);
}
}  // namespace

std::optional<LinearSymbol> EncodeEan13(std::string_view d) {
  std::string digits;
  for (char c : d)
    if (IsDigit(c)) digits += c;
  if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
  digits.resize(12);
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i % 2 ? 3 : 1);
  digits += static_cast<char>('0' + (10 - sum % 10) % 10);
  std::string bits = "101";
  const char* parity = kEanParity[digits[0] - '0'];
  for (int i = 1; i <= 6; ++i) {
    std::string l = kEanL[digits[i] - '0'];
    if (parity[i - 1] == 'G') {  // G: the R code reversed
      std::string r;
      for (char c : l) r += c == '0' ? '1' : '0';
      l.assign(r.rbegin(), r.rend());
    }
    bits += l;
  }
  bits += "01010";
  for (int i = 7; i <= 12; ++i)
    for (char c : std::string(kEanL[digits[i] - '0'])) bits += c == '0' ? '1' : '0';
  bits += "101";
  LinearSymbol s;
  AddBits(s.elements, bits);
  s.text = digits;
  return s;
}

std::optional<LinearSymbol> EncodeUpcA(std::string_view d) {
  std::string digits;
  for (char c : d)
    if (IsDigit(c)) digits += c;
  if (digits.size() < 11) digits.insert(0, 11 - digits.size(), '0');
  digits.resize(11);
  auto s = EncodeEan13("0" + digits);
  if (s) s->text.erase(0, 1);
  return s;
}

std::optional<LinearSymbol> EncodeInterleaved2of5(std::string_view d, bool check) {
  static const char* const kDigits[10] = {"00110", "10001", "01001", "11000", "00101",
                                          "10100", "01100", "00011", "10010", "01010"};
  std::string digits;
  for (char c : d)
    if (IsDigit(c)) digits += c;
  if (check) {
    int sum = 0;
    for (std::size_t i = 0; i < digits.size(); ++i)
      sum += (digits[digits.size() - 1 - i] - '0') * (i % 2 ? 1 : 3);
    digits += static_cast<char>('0' + (10 - sum % 10) % 10);
  }
  if (digits.empty()) return std::nullopt;
  if (digits.size() % 2) digits.insert(0, "0");
  LinearSymbol s;
  auto el = [&](bool w) {
    s.elements.push_back(1);
    s.wide.push_back(w);
  };
  for (int k = 0; k < 4; ++k) el(false);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const char* bars = kDigits[digits[i] - '0'];
    const char* spaces = kDigits[digits[i + 1] - '0'];
    for (int k = 0; k < 5; ++k) {
      el(bars[k] == '1');
      el(spaces[k] == '1');
    }
  }
  el(true);
  el(false);
  el(false);
  s.text = digits;
  return s;
}

}  // namespace zpl
