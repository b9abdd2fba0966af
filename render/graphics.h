// Graphic field data (^GF, ~DG): ASCII hex with the printer's run-length compression, :B64: and
// :Z64: with their CRC, raw binary. Never makes more rows than announced, nor more than the
// carried data can describe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "render/raster.h"

namespace zpl {

struct GraphicLimits {
  long max_bytes = 4000L * 8000 / 8;  // the largest label, one bit per dot
  int max_row_bytes = 4000 / 8;
};

// `total` bytes of `row_bytes` each; `format` 'A' (hex or :B64:/:Z64:) or 'B' (binary).
std::optional<Mask> DecodeGraphic(char format, long total, long row_bytes, std::string_view data,
                                  const GraphicLimits& limits, std::string& error);

// CRC-16 (polynomial 0x1021, start 0) as the printer checks :B64: and :Z64: data.
unsigned Crc16(std::string_view text);

}  // namespace zpl
