// The label renderer: ZPL in, one raster per label (^XA ... ^XZ) out. Toolkit-free; the Qt and
// the Win32 window both show its rasters. Unknown commands are skipped and counted; hostile
// input is bounded (area, graphic sizes, an operation and time budget per label).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "render/raster.h"

namespace zpl {

struct RenderOptions {
  int dots_per_mm = 8;  // the printer's resolution: 6, 8, 12 or 24
  int max_width = 4000;
  int max_height = 8000;
  long long max_operations = 64LL * 1000 * 1000;  // dots written and commands run
  std::chrono::milliseconds max_time{2000};
};

// Where a field went (a text field, a barcode's interpretation line, a barcode), in label dots.
struct TextBox {
  int x = 0, y = 0, width = 0, height = 0;
};

struct RenderedLabel {
  Raster image;
  std::vector<TextBox> text_boxes;
  std::vector<TextBox> code_boxes;  // where each barcode went
  int dots_per_mm = 8;      // after ^JM
  int unknown_commands = 0;
  std::vector<std::string> skipped;  // what was not drawn, one entry each ("^B7", "^GF: CRC ...")
  bool stopped = false;              // the budget ran out: the image holds what was drawn before
};

// A label file: its labels found once, each rendered on demand. Stored graphics (~DG) apply to
// the labels after them, as in the printer's memory.
class Document {
 public:
  explicit Document(std::string_view bytes);
  ~Document();
  int LabelCount() const { return static_cast<int>(labels_.size()); }
  RenderedLabel Render(int index, const RenderOptions& options = {}) const;

 private:
  struct Span {
    std::size_t begin, end;  // the label's bytes, ^XA to ^XZ
  };
  std::string bytes_;
  std::vector<Span> labels_;
  std::vector<std::size_t> stored_;  // offsets of ~DG commands
};

// A file or a batch of files as the preview shows them: labels numbered across all files.
struct LabelFile {
  std::string name;
  std::string bytes;
};

class LabelSet {
 public:
  explicit LabelSet(const std::vector<LabelFile>& files);
  int Count() const { return total_; }
  // The file name and the rendered label number `index` (0-based across all files).
  RenderedLabel Render(int index, const RenderOptions& options, std::string* file_name = nullptr) const;
  const std::vector<std::string>& Names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<Document>> docs_;
  int total_ = 0;
};

}  // namespace zpl
