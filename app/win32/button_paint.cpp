// The gradient buttons composed in software: face over the window's bands, picture,
// blurred caption shadow, caption. The caption's coverage comes from GDI drawing white on
// black with grey-scale antialiasing.
#include "app/win32/button_paint.h"

#include <algorithm>

namespace rotulana::win32 {
namespace {

using form::TPixels;

BITMAPINFO TopDownInfo(int w, int h)
{
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h; // top-down rows, as TPixels keeps them
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    return bi;
}

// Coverage (0..255) of text drawn with font in rect, for a width x height area.
std::vector<std::uint8_t> TextCoverage(HDC reference, int width, int height, const std::wstring& text, HFONT font,
                                       RECT rect)
{
    std::vector<std::uint8_t> coverage(static_cast<std::size_t>(width) * height, 0);
    BITMAPINFO bi = TopDownInfo(width, height);
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(reference);
    HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dc || !bmp || !bits) {
        if (bmp)
            DeleteObject(bmp);
        if (dc)
            DeleteDC(dc);
        return coverage;
    }
    HGDIOBJ oldBmp = SelectObject(dc, bmp);
    HGDIOBJ oldFont = SelectObject(dc, font);
    std::fill_n(static_cast<std::uint32_t*>(bits), coverage.size(), 0u);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    GdiFlush();
    const auto* px = static_cast<const std::uint32_t*>(bits);
    for (std::size_t i = 0; i < coverage.size(); ++i)
        coverage[i] = static_cast<std::uint8_t>((px[i] >> 8) & 0xFF); // green
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBmp);
    DeleteObject(bmp);
    DeleteDC(dc);
    return coverage;
}

std::uint32_t Premultiplied(form::TRgb c, std::uint32_t alpha)
{
    auto m = [alpha](std::uint32_t v) { return (v * alpha + 127) / 255; };
    return (alpha << 24) | (m(c.r) << 16) | (m(c.g) << 8) | m(c.b);
}

} // namespace

TPixels GradientRow(int width)
{
    TPixels row(std::max(width, 1), 1);
    for (int x = 0; x < row.width; ++x)
        row.at(x, 0) = form::Opaque(form::GradientColorAt(x, width));
    return row;
}

HBRUSH GradientBrush(int width)
{
    const TPixels row = GradientRow(width);
    const BITMAPINFO bi = TopDownInfo(row.width, 1);
    HDC screen = GetDC(nullptr);
    HBITMAP bmp = CreateDIBitmap(screen, &bi.bmiHeader, CBM_INIT, row.argb.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    HBRUSH brush = CreatePatternBrush(bmp); // holds its own copy of the bitmap
    DeleteObject(bmp);
    return brush;
}

void BlitPixels(HDC hdc, int x, int y, const TPixels& pixels, int w, int h)
{
    BITMAPINFO bi = TopDownInfo(pixels.width, pixels.height);
    StretchDIBits(hdc, x, y, w < 0 ? pixels.width : w, h < 0 ? pixels.height : h, 0, 0, pixels.width,
                  pixels.height, pixels.argb.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
}

TPixels ComposeButton(HDC reference, int width, int height, const TButtonLook& look)
{
    TPixels out(width, height);
    const TPixels face = form::PaintButtonFace(width, height, look.state);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.at(x, y) = form::Over(face.at(x, y),
                                      form::Opaque(form::GradientColorAt(look.leftInParent + x, look.parentWidth)));

    HDC dc = reference;
    HGDIOBJ old = SelectObject(dc, look.boldFont);
    SIZE extent{};
    GetTextExtentPoint32W(dc, look.caption.c_str(), static_cast<int>(look.caption.size()), &extent);
    SelectObject(dc, old);

    const form::TButtonGroup g = form::LayoutButtonGroup(width, height, form::PictureSize(look.picture), extent.cx);
    if (g.pictureSize > 0) {
        const TPixels pic = form::PaintPicture(look.picture, g.pictureSize);
        for (int y = 0; y < pic.height; ++y)
            for (int x = 0; x < pic.width; ++x)
                if (g.pictureLeft + x >= 0 && g.pictureLeft + x < width && g.pictureTop + y >= 0
                    && g.pictureTop + y < height)
                    out.at(g.pictureLeft + x, g.pictureTop + y) =
                        form::Over(pic.at(x, y), out.at(g.pictureLeft + x, g.pictureTop + y));
    }

    const int m = form::kButtonInnerMargin;
    const RECT textRect{g.textLeft, m, width - m, height - m};
    const std::vector<std::uint8_t> cov = TextCoverage(reference, width, height, look.caption, look.boldFont, textRect);

    // Shadow: the caption in black, blurred, one pixel right and down.
    TPixels shadow(width, height);
    for (int i = 0; i < width * height; ++i)
        shadow.argb[i] = std::uint32_t(cov[i]) << 24;
    form::BoxBlur(shadow, form::kButtonShadowBlur);
    for (int y = 1; y < height; ++y)
        for (int x = 1; x < width; ++x)
            out.at(x, y) = form::Over(shadow.at(x - 1, y - 1), out.at(x, y));

    const form::TRgb colour = form::ButtonCaptionColor(look.hover);
    for (int i = 0; i < width * height; ++i)
        if (cov[i])
            out.argb[i] = form::Over(Premultiplied(colour, cov[i]), out.argb[i]);
    return out;
}

} // namespace rotulana::win32
