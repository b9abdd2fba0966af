// zpl-render FILE OUTDIR [DOTS_PER_MM]: every label of a ZPL file as OUTDIR/label-N.pgm, and
// OUTDIR/label-N.boxes (the fields' boxes: "text" or "code", x, y, width,
// height a line), and one line per
// label with what was skipped. For looking at labels and for the tests' readers.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "render/zpl.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zpl-render FILE OUTDIR [DOTS_PER_MM]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  zpl::Document doc(ss.str());
  zpl::RenderOptions options;
  if (argc > 3) options.dots_per_mm = std::atoi(argv[3]);
  for (int i = 0; i < doc.LabelCount(); ++i) {
    zpl::RenderedLabel l = doc.Render(i, options);
    std::string path = std::string(argv[2]) + "/label-" + std::to_string(i + 1) + ".pgm";
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << l.image.width << " " << l.image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(l.image.pixels.data()), static_cast<std::streamsize>(l.image.pixels.size()));
    std::ofstream boxes(std::string(argv[2]) + "/label-" + std::to_string(i + 1) + ".boxes");
    for (const zpl::TextBox& b : l.text_boxes) boxes << "text " << b.x << " " << b.y << " " << b.width << " " << b.height << "\n";
    for (const zpl::TextBox& b : l.code_boxes) boxes << "code " << b.x << " " << b.y << " " << b.width << " " << b.height << "\n";
    std::cout << path << " " << l.image.width << "x" << l.image.height << " unknown=" << l.unknown_commands;
    for (const std::string& s : l.skipped) std::cout << " [" << s << "]";
    std::cout << "\n";
  }
  return 0;
}
