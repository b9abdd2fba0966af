// The layout table of the main window.
#include "app/form/form_layout.h"

#include <algorithm>
#include <stdexcept>

namespace rotulana::form {

const TFormLayout& FormLayout()
{
    static const TFormLayout layout = [] {
        const TRgb field{0, 206, 206};
        TFormLayout l{"Impressor de Etiquetas Zebra - Shopee", 663, 250, {255, 255, 255}, {0, 128, 128}, 100, {},
                      "Selecione o arquivo de etiqueta da Shopee",
                      {{"Arquivos ZPL", {"*.txt", "*.zpl"}}, {"Todos os arquivos", {"*.*"}}}};
        using K = TControlKind;
        using I = TControlId;
        l.controls = {
            {I::JvGradient1, K::Gradient, "JvGradient1", 0, 0, 663, 250, "", "", {}, false, -1,
             akLeft | akTop | akRight | akBottom},
            {I::lblFile, K::Label, "lblFile", 20, 20, 107, 15, "Arquivo de etiqueta:"},
            {I::edFile, K::Edit, "edFile", 20, 40, 440, 23, "", "", field, true, 0, akLeft | akTop, true},
            {I::lblPrinter, K::Label, "lblPrinter", 20, 85, 61, 15, "Impressora:"},
            {I::cbPrinters, K::ComboBox, "cbPrinters", 20, 105, 560, 21, "", "", field, true, 1, akLeft | akTop,
             false, 15},
            {I::lblStatus, K::Label, "lblStatus", 20, 218, 39, 15, "Pronto."},
            {I::btnPrint, K::Button, "btnPrint", 172, 152, 288, 39, "Imprimir Etiqueta (F7)", "Imprimir o pedido",
             {}, false, -1, akLeft | akBottom, false, 0, TPicture::Printer},
            {I::btnSelectFile, K::Button, "btnSelectFile", 469, 32, 179, 39, "Selecionar (F6)",
             "Selecionar o arquivo", {}, false, -1, akLeft | akBottom, false, 0, TPicture::CheckMark},
            {I::dlgOpen, K::OpenDialog, "dlgOpen", 0, 0, 0, 0},
        };
        return l;
    }();
    return layout;
}

const TControlSpec& Control(TControlId id)
{
    const auto& controls = FormLayout().controls;
    auto it = std::find_if(controls.begin(), controls.end(), [id](const TControlSpec& c) { return c.id == id; });
    if (it == controls.end())
        throw std::logic_error("control missing from the layout");
    return *it;
}

int AnchoredTop(const TControlSpec& c, int clientHeight)
{
    if ((c.anchors & akBottom) && !(c.anchors & akTop))
        return clientHeight - (FormLayout().clientHeight - c.top);
    return c.top;
}

TRgb GradientColorAt(int x, int width)
{
    const TFormLayout& l = FormLayout();
    const int steps = l.gradientSteps;
    if (width <= 0)
        return l.gradientStart;
    const int band = std::clamp(x * steps / width, 0, steps - 1);
    auto mix = [&](int a, int b) {
        // Rounded to the nearest step: band 0 is the start colour, the last band the end one.
        return static_cast<std::uint8_t>(a + ((b - a) * band * 2 + (steps - 1) * (b >= a ? 1 : -1)) / (2 * (steps - 1)));
    };
    return {mix(l.gradientStart.r, l.gradientEnd.r), mix(l.gradientStart.g, l.gradientEnd.g),
            mix(l.gradientStart.b, l.gradientEnd.b)};
}

} // namespace rotulana::form
