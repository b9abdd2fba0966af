// The label preview on Windows: a window owned by the main one that shows one rendered label
// at a time from an 8-bit DIB section over the renderer's raster, scaled to fit, with its
// counter below. It frees itself when closed.
#pragma once

#include "app/form/label_preview.h"

#include <windows.h>

#include <vector>

namespace rotulana::win32 {

// Opens the preview over `owner`; its window, or nullptr when Windows refused it.
HWND OpenLabelPreview(HINSTANCE instance, HWND owner, const std::vector<form::TPreviewFile>& files, int dotsPerMm);

} // namespace rotulana::win32
