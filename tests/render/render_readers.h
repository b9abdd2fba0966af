// Independent barcode readers for the renderer's tests: zbarimg (zbar-tools) and dmtxread
// (dmtx-utils) run on the rendered raster, written as a PGM file.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "render/raster.h"

namespace render_test {

inline void WritePgm(const zpl::Raster& r, const std::filesystem::path& path, int quiet = 40) {
  // A white margin: readers want a quiet zone even where the label has none at its edge.
  int w = r.width + 2 * quiet, h = r.height + 2 * quiet;
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h, 255);
  for (int y = 0; y < r.height; ++y)
    std::copy_n(r.pixels.data() + static_cast<std::size_t>(y) * r.width, r.width,
                px.data() + static_cast<std::size_t>(y + quiet) * w + quiet);
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << w << " " << h << "\n255\n";
  out.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
}

inline std::string RunOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

// Every code zbarimg finds, "TYPE:data", sorted (UPC-A reported as such).
inline std::vector<std::string> ZbarRead(const std::filesystem::path& pgm) {
  auto v = Lines(RunOutput("zbarimg -q -Supca.enable '" + pgm.string() + "' 2>/dev/null"));
  std::sort(v.begin(), v.end());
  return v;
}

// Data Matrix symbols, "DataMatrix:data" each.
inline std::vector<std::string> DmtxRead(const std::filesystem::path& pgm, int count) {
  std::string out = RunOutput("timeout 120 dmtxread -N" + std::to_string(count) + " '" + pgm.string() + "' 2>/dev/null");
  std::vector<std::string> v;
  for (const std::string& l : Lines(out)) v.push_back("DataMatrix:" + l);
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace render_test
