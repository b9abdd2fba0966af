// Software painting of the button faces and pictures, 4 x 4 samples a pixel on edges.
#include "app/form/drawing.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace rotulana::form {
namespace {

constexpr TRgb kDark{0, 0, 64}, kLight{64, 64, 128};

TRgb Mix(TRgb a, TRgb b, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    auto m = [t](int x, int y) { return static_cast<std::uint8_t>(std::lround(x + (y - x) * t)); };
    return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

std::uint32_t Scaled(std::uint32_t px, int coverage /* 0..16 */)
{
    if (coverage >= 16)
        return px;
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t c = (px >> shift) & 0xFF;
        out |= ((c * coverage + 8) / 16) << shift;
    }
    return out;
}

// Share of the 16 samples of pixel (x, y) that fall inside a shape.
int Coverage(int x, int y, const std::function<bool(double, double)>& inside)
{
    int n = 0;
    for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx)
            n += inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
    return n;
}

bool InRoundedRect(double px, double py, double x, double y, double w, double h, double r)
{
    if (px < x || py < y || px > x + w || py > y + h)
        return false;
    const double cx = std::clamp(px, x + r, x + w - r), cy = std::clamp(py, y + r, y + h - r);
    return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
}

double SegmentDistance(double px, double py, double ax, double ay, double bx, double by)
{
    const double dx = bx - ax, dy = by - ay;
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Where a shape lies (its samples inside are within these bounds): pixels wholly outside
// them have no sample inside and are not sampled.
struct TBounds {
    double left, top, right, bottom;
    bool Reach(int x, int y) const { return x + 1 >= left && x <= right && y + 1 >= top && y <= bottom; }
};

// Fills every pixel with colour where the shape covers it (source over).
void Fill(TPixels& p, TRgb colour, const TBounds& bounds, const std::function<bool(double, double)>& inside)
{
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (bounds.Reach(x, y))
                if (int c = Coverage(x, y, inside))
                    p.at(x, y) = Over(Scaled(Opaque(colour), c), p.at(x, y));
}

// Clears the pixels the shape covers (destination out).
void Clear(TPixels& p, const TBounds& bounds, const std::function<bool(double, double)>& inside)
{
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (bounds.Reach(x, y))
                if (int c = Coverage(x, y, inside))
                    p.at(x, y) = Scaled(p.at(x, y), 16 - c);
}

} // namespace

std::uint32_t Over(std::uint32_t src, std::uint32_t dst)
{
    const std::uint32_t inv = 255 - (src >> 24);
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
        out |= std::min<std::uint32_t>(255, s + (d * inv + 127) / 255) << shift;
    }
    return out;
}

TPixels PaintButtonFace(int width, int height, TButtonState state)
{
    TPixels p(width, height);
    if (width <= 0 || height <= 0)
        return p;
    const double w = width, h = height;
    // Radial: centre in the middle of the area's bottom edge, edge colour at its top-left corner.
    const double split = h * 0.6;
    // The radius is the area's own: once per face, not per pixel.
    const double radius = std::max(1.0, std::hypot(w / 2, h - (state == TButtonState::Normal ? split : 0)));
    auto radial = [&](double px, double py, TRgb centre, TRgb edge) {
        return Mix(centre, edge, std::hypot(px - w / 2, py - h) / radius);
    };
    for (int y = 0; y < height; ++y) {
        const double py = y + 0.5;
        if (state == TButtonState::Normal && py < split) { // the upper band changes by row only
            std::fill_n(&p.at(0, y), width, Opaque(Mix(kDark, kLight, py / split)));
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const double px = x + 0.5;
            TRgb c;
            switch (state) {
            case TButtonState::Normal: c = radial(px, py, kLight, kDark); break;
            case TButtonState::Hover: c = radial(px, py, {0, 128, 255}, {0, 64, 128}); break;
            case TButtonState::Pressed: c = radial(px, py, {0, 64, 128}, {0, 0, 64}); break;
            }
            p.at(x, y) = Opaque(c);
        }
    }
    // Rounded corners: only the pixels near them need samples.
    const int r = kButtonRadius;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if ((x >= r && x < width - r) || (y >= r && y < height - r))
                continue;
            const int c = Coverage(x, y, [&](double px, double py) { return InRoundedRect(px, py, 0, 0, w, h, r); });
            p.at(x, y) = Scaled(p.at(x, y), c);
        }
    }
    return p;
}

TRgb ButtonCaptionColor(bool hover) { return hover ? TRgb{255, 255, 255} : TRgb{230, 230, 255}; }

TPixels PaintPicture(TPicture picture, int size)
{
    TPixels p(size, size);
    const double s = size;
    if (picture == TPicture::Printer) {
        const TRgb amber{250, 176, 5};
        // Paper tray on top, body, paper coming out below.
        auto rect = [&](double x, double y, double w, double h) {
            return [=](double px, double py) { return px >= x * s && px <= (x + w) * s && py >= y * s && py <= (y + h) * s; };
        };
        auto box = [&](double x, double y, double w, double h) { return TBounds{x * s, y * s, (x + w) * s, (y + h) * s}; };
        Fill(p, amber, box(0.27, 0.07, 0.46, 0.26), rect(0.27, 0.07, 0.46, 0.26));
        Fill(p, amber, box(0.07, 0.33, 0.86, 0.37),
             [&](double px, double py) { return InRoundedRect(px, py, 0.07 * s, 0.33 * s, 0.86 * s, 0.37 * s, 0.07 * s); });
        Fill(p, amber, box(0.27, 0.63, 0.46, 0.30), rect(0.27, 0.63, 0.46, 0.30));
        Clear(p, box(0.33, 0.70, 0.34, 0.035), rect(0.33, 0.70, 0.34, 0.035));
        Clear(p, box(0.33, 0.79, 0.34, 0.035), rect(0.33, 0.79, 0.34, 0.035));
        Clear(p, box(0.765, 0.405, 0.07, 0.07),
              [&](double px, double py) { return std::hypot(px - 0.80 * s, py - 0.44 * s) <= 0.035 * s; });
    } else if (picture == TPicture::CheckMark) {
        // Drawn on a 48 grid: a stroke 7 wide with round ends.
        const double k = s / 48;
        Fill(p, {250, 82, 82}, TBounds{4.5 * k, 8.5 * k, 43.5 * k, 39.5 * k}, [&](double px, double py) {
            return std::min(SegmentDistance(px, py, 8 * k, 25 * k, 19 * k, 36 * k),
                            SegmentDistance(px, py, 19 * k, 36 * k, 40 * k, 12 * k))
                   <= 3.5 * k;
        });
    }
    return p;
}

int PictureSize(TPicture picture)
{
    return picture == TPicture::Printer ? 30 : picture == TPicture::CheckMark ? 48 : 0;
}

TPixels PaintPicture(TPicture picture) { return PaintPicture(picture, PictureSize(picture)); }

TButtonGroup LayoutButtonGroup(int width, int height, int pictureSize, int textWidth)
{
    // The picture keeps its size, centred on the button's height: a button lower than the
    // picture clips it (the check mark, 48 high in a 39-high button), as BCButton did.
    const int innerW = width - 2 * kButtonInnerMargin, innerH = height - 2 * kButtonInnerMargin;
    const int pic = std::max(0, pictureSize);
    const int gap = pic > 0 ? kButtonPictureGap : 0;
    const int left = kButtonInnerMargin + std::max(0, (innerW - (pic + gap + textWidth)) / 2);
    return {left, kButtonInnerMargin + (innerH - pic) / 2, pic, left + pic + gap};
}

void BoxBlur(TPixels& pixels, int radius)
{
    const int w = pixels.width, h = pixels.height, span = 2 * radius + 1;
    if (w <= 0 || h <= 0)
        return;
    TPixels tmp(w, h);
    // A running sum per channel along each row, then each column: the same sums as adding
    // the whole span at every pixel (edges repeat their outermost pixel), a pixel entering
    // and one leaving at each step.
    auto blurLine = [&](const std::uint32_t* in, std::uint32_t* out, int n, std::size_t stride) {
        auto px = [&](int i) { return in[static_cast<std::size_t>(std::clamp(i, 0, n - 1)) * stride]; };
        std::uint32_t sum[4] = {0, 0, 0, 0};
        auto add = [&](std::uint32_t v) {
            for (int c = 0; c < 4; ++c)
                sum[c] += (v >> (8 * c)) & 0xFF;
        };
        auto remove = [&](std::uint32_t v) {
            for (int c = 0; c < 4; ++c)
                sum[c] -= (v >> (8 * c)) & 0xFF;
        };
        for (int k = -radius; k <= radius; ++k)
            add(px(k));
        for (int i = 0; i < n; ++i) {
            std::uint32_t v = 0;
            for (int c = 0; c < 4; ++c)
                v |= (sum[c] / span) << (8 * c);
            out[static_cast<std::size_t>(i) * stride] = v;
            add(px(i + radius + 1));
            remove(px(i - radius));
        }
    };
    // A shadow is mostly clear: a clear row blurs to a clear row, and so does a clear column.
    auto clear = [](const std::uint32_t* line, int n, std::size_t stride) {
        for (int i = 0; i < n; ++i)
            if (line[static_cast<std::size_t>(i) * stride] != 0)
                return false;
        return true;
    };
    for (int y = 0; y < h; ++y)
        if (!clear(&pixels.at(0, y), w, 1))
            blurLine(&pixels.at(0, y), &tmp.at(0, y), w, 1);
    for (int x = 0; x < w; ++x) {
        if (clear(&tmp.at(x, 0), h, static_cast<std::size_t>(w))) {
            for (int y = 0; y < h; ++y)
                pixels.at(x, y) = 0;
        } else {
            blurLine(&tmp.at(x, 0), &pixels.at(x, 0), h, static_cast<std::size_t>(w));
        }
    }
}

} // namespace rotulana::form
