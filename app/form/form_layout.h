// The main window's layout description, free of any toolkit: every control's kind, name,
// place, size, caption, colours, tab order and anchors, in creation (stacking) order. The
// Qt window and the Win32 window are both built from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rotulana::form {

struct TRgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const TRgb&) const = default;
};

enum class TControlKind { Gradient, Label, Edit, ComboBox, Button, OpenDialog };

enum class TControlId { JvGradient1, lblFile, edFile, lblPrinter, cbPrinters, lblStatus, btnPrint, btnSelectFile, dlgOpen };

// Which edges a control keeps its distance to when the window is resized.
enum TAnchors : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

enum class TPicture { None, Printer, CheckMark };

struct TControlSpec {
    TControlId id;
    TControlKind kind;
    const char* name;
    int left, top, width, height;
    const char* caption = "";
    const char* hint = "";
    TRgb color{};           // field background; unused by labels, buttons and the dialog
    bool hasColor = false;
    int tabOrder = -1;      // -1: not a tab stop
    unsigned anchors = akLeft | akTop;
    bool readOnly = false;
    int itemHeight = 0;     // combo box list items
    TPicture picture = TPicture::None;
};

struct TDialogFilter {
    const char* name;
    std::vector<const char*> patterns; // "*.txt"; "*.*" is every file
};

struct TFormLayout {
    const char* caption;
    int clientWidth, clientHeight;
    TRgb gradientStart, gradientEnd;
    int gradientSteps;
    std::vector<TControlSpec> controls; // creation order, back to front
    const char* dialogTitle;
    std::vector<TDialogFilter> dialogFilters; // the first is preselected
};

const TFormLayout& FormLayout();
const TControlSpec& Control(TControlId id);

// The top of control c in a client area clientHeight high: a control anchored to the bottom
// edge and not to the top keeps its distance from the bottom; any other stays where the layout
// puts it (anchored to both edges, it grows instead).
int AnchoredTop(const TControlSpec& c, int clientHeight);

// The colour of the background band at column x of a background width pixels wide.
TRgb GradientColorAt(int x, int width);

inline constexpr const char* kApplicationTitle = "Impressão de Etiquetas Zebra - Rotulana";

} // namespace rotulana::form
