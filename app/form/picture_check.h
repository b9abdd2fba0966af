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

} // namespace rotulana::form
