// The label preview's model: labels numbered across the files, rendered on demand.
#include "app/form/label_preview.h"
#include "service/identity.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "package/update_state.h"
#include "platform/path_text.h"

namespace rotulana::form {
namespace {

int ValidDotsPerMm(long v) { return (v == 6 || v == 8 || v == 12 || v == 24) ? static_cast<int>(v) : 0; }

// dots_per_mm in the [preview] section of an INI text.
int IniDotsPerMm(const std::string& text)
{
    const std::optional<std::string> v = rotulana::service::IniValue(text, "preview", "dots_per_mm");
    return v ? ValidDotsPerMm(std::strtol(v->c_str(), nullptr, 10)) : 0;
}

} // namespace

int PreviewDotsPerMm(const std::string& appDir)
{
    if (const char* v = std::getenv("ROTULANA_PREVIEW_DPMM"); v && *v)
        if (int d = ValidDotsPerMm(std::strtol(v, nullptr, 10)))
            return d;
    std::string text;
    if (velmora::package::ReadWholeFile(velmora::platform::JoinPath(appDir, "rotulana.ini"), text))
        if (int d = IniDotsPerMm(text))
            return d;
    return 8;
}

TLabelPreview::TLabelPreview(const std::vector<TPreviewFile>& files, int dotsPerMm)
    : m_labels([&] {
          std::vector<zpl::LabelFile> list;
          for (const TPreviewFile& f : files)
              list.push_back({f.name, f.bytes});
          return zpl::LabelSet(list);
      }()),
      m_dotsPerMm(dotsPerMm)
{
    std::string name = files.empty() ? std::string() : files.front().name;
    if (files.size() > 1)
        name += " e mais " + std::to_string(files.size() - 1) + (files.size() == 2 ? " arquivo" : " arquivos");
    m_caption = "Visualizar etiquetas - " + name;
}

std::string TLabelPreview::CounterText() const
{
    const int n = Count();
    return "Etiqueta " + std::to_string(n == 0 ? 0 : m_index + 1) + " de " + std::to_string(n);
}

TLabelPreview::KeyResult TLabelPreview::Key(std::uint16_t vk)
{
    const int last = std::max(0, Count() - 1);
    int to = m_index;
    switch (vk) {
    case kVkEscape: return KeyResult::Close;
    case kVkLeft: case kVkUp: case kVkPrior: to = std::max(0, m_index - 1); break;
    case kVkRight: case kVkDown: case kVkNext: to = std::min(last, m_index + 1); break;
    case kVkHome: to = 0; break;
    case kVkEnd: to = last; break;
    default: return KeyResult::Ignored;
    }
    if (to != m_index) {
        m_index = to;
        m_current.reset();
    }
    return KeyResult::Moved;
}

const zpl::RenderedLabel& TLabelPreview::Current()
{
    if (!m_current) {
        zpl::RenderOptions options;
        options.dots_per_mm = m_dotsPerMm;
        m_current = Count() > 0 ? m_labels.Render(m_index, options) : zpl::RenderedLabel{};
    }
    return *m_current;
}

} // namespace rotulana::form
