// A small drawing-context layer on QImage: memory contexts that hold a 24-bit
// bitmap over caller-visible pixel memory, surface contexts over a window's
// persistent picture, and a rectangle copy between any two of them.
#pragma once

#include <cstdint>

class QImage;

namespace platform {

constexpr std::uint32_t SRCCOPY = 0x00CC0020u;
constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t DIB_RGB_COLORS = 0;

struct BitmapInfoHeader {
    std::uint32_t biSize = 0;
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0;  // negative: rows run top-down
    std::uint16_t biPlanes = 0;
    std::uint16_t biBitCount = 0;
    std::uint32_t biCompression = 0;
    std::int64_t biSizeImage = 0;  // 64 bits, so that pictures past 2 GiB can be described
    std::int32_t biXPelsPerMeter = 0;
    std::int32_t biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0;
    std::uint32_t biClrImportant = 0;
};

class Bitmap;

// A drawing target. A memory context draws into the bitmap selected into it;
// a surface context draws into an image owned elsewhere (a picture box).
class DeviceContext {
public:
    explicit DeviceContext(QImage* surface = nullptr) : surface_(surface) {}
    virtual ~DeviceContext() = default;
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    // The image that drawing goes to, or null when there is none.
    virtual QImage* Surface() const { return surface_; }

private:
    QImage* surface_;
};

using HDC = DeviceContext*;
using HBITMAP = Bitmap*;

HDC GetDC(void* window);
int ReleaseDC(void* window, HDC dc);
HDC CreateCompatibleDC(HDC model);
// Allocates the pixel memory (24-bit, top-down, rows padded to 4 bytes) and
// reports its address in *bits. Returns null when the header asks for anything
// else or the memory cannot be had.
HBITMAP CreateDIBSection(HDC dc, const BitmapInfoHeader& header, std::uint32_t usage, void** bits,
                         void* section, std::uint32_t offset);
HBITMAP SelectObject(HDC dc, HBITMAP bitmap);
bool DeleteDC(HDC dc);
bool DeleteObject(HBITMAP bitmap);
// Copies a width x height rectangle; only SRCCOPY is supported. Parts outside
// either surface are clipped; an empty rectangle copies nothing and succeeds.
bool BitBlt(HDC dest, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
            HDC source, std::int32_t sourceX, std::int32_t sourceY, std::uint32_t rop);

// Live bitmaps and memory contexts, for leak checks in tests.
int LiveBitmapCount();
int LiveMemoryContextCount();

}  // namespace platform
