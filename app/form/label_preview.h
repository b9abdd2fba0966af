// The label preview without a toolkit: the labels of the chosen file (or of a batch of files)
// rendered one at a time, the window's caption and counter, and its keys. It only reads: it
// never sends, changes or saves anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "render/zpl.h"

namespace rotulana::form {

inline constexpr std::uint16_t kVkEscape = 27;
inline constexpr std::uint16_t kVkPrior = 33;  // PgUp
inline constexpr std::uint16_t kVkNext = 34;   // PgDn
inline constexpr std::uint16_t kVkEnd = 35;
inline constexpr std::uint16_t kVkHome = 36;
inline constexpr std::uint16_t kVkLeft = 37;
inline constexpr std::uint16_t kVkUp = 38;
inline constexpr std::uint16_t kVkRight = 39;
inline constexpr std::uint16_t kVkDown = 40;

// One label file as the preview takes it: its name (no folder) and its bytes.
struct TPreviewFile {
    std::string name;
    std::string bytes;
};

// The printer's resolution for the preview: rotulana.ini beside the executable, section
// [preview], key dots_per_mm (6, 8, 12 or 24); ROTULANA_PREVIEW_DPMM overrides it; 8 otherwise.
int PreviewDotsPerMm(const std::string& appDir);

class TLabelPreview {
public:
    TLabelPreview(const std::vector<TPreviewFile>& files, int dotsPerMm);

    // "Visualizar etiquetas - NAME"; a batch names its first file and how many there are.
    const std::string& Caption() const { return m_caption; }
    // "Etiqueta N de M" for the label shown.
    std::string CounterText() const;
    int Count() const { return m_labels.Count(); }
    int Index() const { return m_index; }

    enum class KeyResult { Ignored, Moved, Close };
    // Arrows and PgUp/PgDn step through the labels, Home/End go to the first/last, Esc closes.
    KeyResult Key(std::uint16_t vk);

    // The label shown, rendered when first asked for; empty raster with no label.
    const zpl::RenderedLabel& Current();

private:
    zpl::LabelSet m_labels;
    int m_dotsPerMm;
    int m_index = 0;
    std::string m_caption;
    std::optional<zpl::RenderedLabel> m_current;
};

} // namespace rotulana::form
