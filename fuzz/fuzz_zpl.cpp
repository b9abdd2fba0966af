// libFuzzer target: a label file as the preview takes it. Every label is rendered (the first
// few, under a small budget); the raster must match the size it announces, and the bounds of
// the renderer must hold: no label larger than the largest media.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/zpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zpl::Document doc(std::string_view(reinterpret_cast<const char*>(data), size));
  zpl::RenderOptions options;
  options.max_width = 1200;  // small media: the fuzzer's speed, same code paths
  options.max_height = 1600;
  options.max_operations = 4L * 1000 * 1000;
  options.max_time = std::chrono::milliseconds(2000);
  for (int i = 0; i < doc.LabelCount() && i < 4; ++i) {
    zpl::RenderedLabel l = doc.Render(i, options);
    if (l.image.width > options.max_width || l.image.height > options.max_height ||
        l.image.pixels.size() != static_cast<std::size_t>(l.image.width) * l.image.height)
      std::abort();
  }
  return 0;
}
