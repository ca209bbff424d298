/*
 * Keeps a pixel buffer as a bitmap selected into a memory drawing context, and fills, copies and
 * sharpens it. An import turns the picture's physical size into pixels, makes a buffer of that
 * size and has the picture draw itself through the context; the filters then change the same bytes
 * through Pointer_. The context, the bitmap and the bitmap it displaced are set up in that order,
 * and a null hdc_ means there is nothing to release.
 */
#include "image/Cimage.h"

#include "filters/FastBlur.h"
#include "platform/Screen.h"
#include "platform/TickCount.h"

#include <cmath>
#include <limits>

bool Cimage::CreateNewImage(std::int32_t Width, std::int32_t Height)
{
    if (Width <= 0 || Height <= 0)
        return false;
    DisposeResource();

    // Widened: a row length past 32 bits is refused below, like any bitmap
    // that cannot be made, and Stride then keeps its last value.
    const std::int64_t stride = (3 * std::int64_t(Width) + 3) & ~std::int64_t(3);
    // Rows are rounded up to 4 bytes: width 5 needs 15 and gets 16.
    if (stride <= std::numeric_limits<std::int32_t>::max())
        Stride_ = static_cast<std::int32_t>(stride);

    platform::BitmapInfoHeader header;
    header.biSize = 40;
    header.biWidth = Width;
    // A negative height asks for top-down rows, so row y starts at Pointer_ + y * Stride_.
    header.biHeight = -Height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = platform::BI_RGB;
    header.biSizeImage = stride <= std::numeric_limits<std::int32_t>::max() ? stride * Height : 0;

    platform::HDC screen = platform::GetDC(nullptr);
    hdc_ = platform::CreateCompatibleDC(screen);
    platform::ReleaseDC(nullptr, screen);

    void* bits = nullptr;
    handle_ = platform::CreateDIBSection(hdc_, header, platform::DIB_RGB_COLORS, &bits, nullptr, 0);
    // The new context stays in hdc_ for the next DisposeResource to delete; size and pointer are
    // still empty.
    if (!handle_)
        return false;
    Pointer_ = static_cast<std::uint8_t*>(bits);
    // The displaced bitmap is kept because it must be selected back before ours can be deleted.
    OldBitmap_ = platform::SelectObject(hdc_, handle_);
    Height_ = Height;
    Width_ = Width;
    ImageData_ = std::span<std::uint8_t>(Pointer_, static_cast<std::size_t>(stride * Height));
    return true;
}

void Cimage::DisposeResource()
{
    if (!hdc_)
        return;
    // The order matters: GDI does not delete a bitmap that is still selected into a context.
    platform::SelectObject(hdc_, OldBitmap_);
    platform::DeleteDC(hdc_);
    platform::DeleteObject(handle_);
    ImageData_ = {};
    Width_ = 0;
    Height_ = 0;
    handle_ = nullptr;
    OldBitmap_ = nullptr;
    Pointer_ = nullptr;
    hdc_ = nullptr;
}

bool Cimage::OutPut(platform::HDC OutDC, std::int32_t X, std::int32_t Y, std::int32_t Width,
                    std::int32_t Height, std::int32_t SrcX, std::int32_t SrcY, std::int32_t dwRop)
{
    // The source offset is not subtracted: with SrcX 10 and Width 0, the full buffer width is
    // still requested.
    if (Width == 0)
        Width = Width_;
    if (Height == 0)
        Height = Height_;
    return platform::BitBlt(OutDC, X, Y, Width, Height, hdc_, SrcX, SrcY, static_cast<std::uint32_t>(dwRop));
}

// There are 2540 HIMETRIC units and 1440 twips to the inch. At 15 twips per pixel, an extent of
// 2540 gives 1440 / 15 = 96 pixels.
std::int32_t Cimage::HimetricToPixels(const std::int32_t& Extent, bool Horizontal) const
{
    const float tpp = Horizontal ? platform::TwipsPerPixelX() : platform::TwipsPerPixelY();
    const std::int64_t t = std::int64_t(Extent) * 1440;  // 64 bits: exact for every extent
    double r = double(t) / 2540.0;
    r = r / double(tpp);
    r = std::nearbyint(r);  // half to even
    // Written as a negated comparison so that a NaN also ends here and never reaches the cast.
    if (!(r < 2147483647.0))
        return std::numeric_limits<std::int32_t>::max();  // refused later as too large
    // CreateNewImage refuses the 0.
    if (!(r > -2147483648.0))
        return 0;
    return static_cast<std::int32_t>(r);
}

bool Cimage::LoadPictureFromStdPicture(const platform::StdPicture& StdPic)
{
    if (!StdPic)
        return false;
    // HIMETRIC heights run upwards, so Render below gets its source from the top edge with a
    // negative height to draw the picture upright.
    const std::int32_t w = HimetricToPixels(StdPic->Width(), true);
    const std::int32_t h = HimetricToPixels(StdPic->Height(), false);
    if (!CreateNewImage(w, h))
        return false;
    // A picture that cannot draw itself (no memory for the drawing) is no import.
    return StdPic->Render(hdc_, 0, 0, w, h, 0, StdPic->Height(), StdPic->Width(), -StdPic->Height(), nullptr);
}

std::optional<std::int32_t> Cimage::GaussianBlur(float Radius, const std::optional<Sharpening>& sharpen)
{
    const std::uint32_t start = platform::GetTickCount();
    const bool done = sharpen ? filters::FastUnsharpMask(Pointer_, Width_, Height_, Stride_, Radius, sharpen->Amount,
                                                         sharpen->Threshold)
                              : filters::FastGaussianBlur(Pointer_, Width_, Height_, Stride_, Radius);
    if (!done)
        return std::nullopt;
    return platform::TicksBetween(start, platform::GetTickCount());
}

// GaussianBlur's result is tested for presence, not value, so a run of 0 milliseconds still counts
// as done.
std::optional<std::int32_t> Cimage::UnsharpMask(float Radius, std::int32_t Amount, std::int32_t Threshold)
{
    const std::uint32_t start = platform::GetTickCount();
    // The mask is applied as the blur writes each byte, so no saved copy is
    // needed. Without work memory the picture stays as it is.
    if (!GaussianBlur(Radius, Sharpening{Amount, Threshold}))
        return std::nullopt;
    return platform::TicksBetween(start, platform::GetTickCount());
}
