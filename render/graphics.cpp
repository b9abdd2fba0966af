// Graphic field decoding. Bounded by the announced size: rows are filled as data arrives and
// inflation stops at the announced byte count.
#include "render/graphics.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace zpl {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Base64Decode(std::string_view in, long limit, std::vector<std::uint8_t>& out) {
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else if (c == '\r' || c == '\n' || c == ' ') continue;
    else return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (static_cast<long>(out.size()) >= limit) return true;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return true;
}

// zlib stream, never past `limit` bytes of output.
bool Inflate(const std::vector<std::uint8_t>& in, long limit, std::vector<std::uint8_t>& out, std::string& error) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    error = "zlib";
    return false;
  }
  out.assign(static_cast<std::size_t>(limit), 0);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  long produced = static_cast<long>(z.total_out);
  inflateEnd(&z);
  if (rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) {
    error = "compressed data damaged";
    return false;
  }
  out.resize(static_cast<std::size_t>(produced));
  return true;
}

// The printer's ASCII compression: G-Y repeat 1-19, g-z repeat 20-400 (added up), ',' ends the
// row with zeros, '!' with ones, ':' repeats the previous row.
void DecodeHex(std::string_view data, long total, long row_bytes, Mask& m) {
  long rows = total / row_bytes;
  long nibbles_per_row = row_bytes * 2;
  std::vector<std::uint8_t> row(nibbles_per_row, 0), prev(nibbles_per_row, 0);
  long col = 0, r = 0;
  int repeat = 0;
  auto commit = [&] {
    for (long n = 0; n < nibbles_per_row; ++n)
      for (int b = 0; b < 4; ++b)
        if ((row[n] >> (3 - b)) & 1) m.At(static_cast<int>(n * 4 + b), static_cast<int>(r)) = 1;
    prev = row;
    std::fill(row.begin(), row.end(), 0);
    col = 0;
    ++r;
  };
  for (char c : data) {
    if (r >= rows) break;
    int v = HexValue(c);
    if (v >= 0) {
      int n = repeat ? repeat : 1;
      repeat = 0;
      for (int k = 0; k < n && r < rows; ++k) {
        row[col++] = static_cast<std::uint8_t>(v);
        if (col == nibbles_per_row) commit();
      }
    } else if (c >= 'G' && c <= 'Y') {
      repeat += c - 'G' + 1;
    } else if (c >= 'g' && c <= 'z') {
      repeat += (c - 'g' + 1) * 20;
    } else if (c == ',' || c == '!') {
      for (long k = col; k < nibbles_per_row; ++k) row[k] = c == '!' ? 15 : 0;
      repeat = 0;
      commit();
    } else if (c == ':') {
      row = prev;
      repeat = 0;
      commit();
    }
  }
  if (col > 0 && r < rows) commit();
}

void BytesToMask(const std::vector<std::uint8_t>& bytes, long row_bytes, Mask& m) {
  for (long i = 0; i < static_cast<long>(bytes.size()) && i / row_bytes < m.height; ++i)
    for (int b = 0; b < 8; ++b)
      if ((bytes[i] >> (7 - b)) & 1) m.At(static_cast<int>((i % row_bytes) * 8 + b), static_cast<int>(i / row_bytes)) = 1;
}

}  // namespace

unsigned Crc16(std::string_view text) {
  unsigned crc = 0;
  for (unsigned char c : text) {
    crc ^= static_cast<unsigned>(c) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
  }
  return crc;
}

std::optional<Mask> DecodeGraphic(char format, long total, long row_bytes, std::string_view data,
                                  const GraphicLimits& limits, std::string& error) {
  error.clear();
  if (row_bytes <= 0 || total <= 0) {
    error = "empty size";
    return std::nullopt;
  }
  if (row_bytes > limits.max_row_bytes || total > limits.max_bytes) {
    error = "larger than the label";
    return std::nullopt;
  }
  long rows = total / row_bytes;
  if (rows <= 0) {
    error = "fewer bytes than one row";
    return std::nullopt;
  }
  bool b64 = data.size() >= 5 && (data.substr(0, 5) == ":B64:" || data.substr(0, 5) == ":b64:");
  bool z64 = data.size() >= 5 && (data.substr(0, 5) == ":Z64:" || data.substr(0, 5) == ":z64:");
  if (format == 'A' && !b64 && !z64) {
    // Every row takes at least one character: rows beyond the data would be empty.
    // (64-bit: a long is 32 bits on Windows.)
    long long carried = static_cast<long long>(data.size());
    long long can_fill = carried * 400 / (row_bytes * 2) + carried + 1;
    if (can_fill < rows) rows = static_cast<long>(can_fill);
    Mask m(static_cast<int>(row_bytes * 8), static_cast<int>(rows));
    DecodeHex(data, rows * row_bytes, row_bytes, m);
    return m;
  }
  std::vector<std::uint8_t> bytes;
  if (b64 || z64) {
    std::string_view body = data.substr(5);
    std::size_t colon = body.rfind(':');
    if (colon == std::string_view::npos) {
      error = "CRC missing";
      return std::nullopt;
    }
    std::string_view text = body.substr(0, colon), crc_text = body.substr(colon + 1);
    while (!crc_text.empty() && (crc_text.back() == '\r' || crc_text.back() == '\n' || crc_text.back() == ' '))
      crc_text.remove_suffix(1);
    unsigned crc = 0;
    bool crc_ok = crc_text.size() == 4;
    for (char c : crc_text) {
      int v = HexValue(c);
      crc_ok = crc_ok && v >= 0;
      crc = crc * 16 + static_cast<unsigned>(v < 0 ? 0 : v);
    }
    if (!crc_ok || crc != Crc16(text)) {
      error = "CRC does not match";
      return std::nullopt;
    }
    std::vector<std::uint8_t> raw;
    if (!Base64Decode(text, z64 ? static_cast<long>(text.size()) : total, raw)) {
      error = "not Base64";
      return std::nullopt;
    }
    if (z64) {
      if (!Inflate(raw, total, bytes, error)) return std::nullopt;
    } else {
      bytes = std::move(raw);
    }
  } else if (format == 'B') {
    bytes.assign(data.begin(), data.begin() + std::min<std::size_t>(data.size(), static_cast<std::size_t>(total)));
  } else {
    error = "format not drawn";
    return std::nullopt;
  }
  long have_rows = (static_cast<long>(bytes.size()) + row_bytes - 1) / row_bytes;
  if (have_rows < rows) rows = have_rows;
  if (rows <= 0) {
    error = "no data";
    return std::nullopt;
  }
  Mask m(static_cast<int>(row_bytes * 8), static_cast<int>(rows));
  BytesToMask(bytes, row_bytes, m);
  return m;
}

}  // namespace zpl
