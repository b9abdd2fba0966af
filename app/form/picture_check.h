// Where the two windows must show the same pixels: points of the background and of the
// buttons away from any text or picture, with the colour the form's drawings give them.
// Both windows' tests compare what their toolkit painted against these.
#pragma once

#include <cstdint>
#include <vector>

namespace rotulana::form {

struct TPixelProbe {
    int x, y;           // in the client area of the window at its design size
    std::uint32_t rgb;  // 0xRRGGBB
};

std::vector<TPixelProbe> PictureProbes();

// The first and last rows, in the window's client area, where btnSelectFile shows its check
// mark: the rows of the 48 x 48 drawing it covers more than half, within the button.
struct TRowSpan {
    int first, last;
};
TRowSpan CheckMarkRows();
// Whether a window pixel (0xRRGGBB) is the check mark's red over the button's face.
bool IsCheckMarkRed(std::uint32_t rgb);

} // namespace rotulana::form
