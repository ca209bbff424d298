/*
 * Provides the drawing-context calls on top of QImage. CreateDIBSection makes a bitmap whose
 * pixels the caller can write directly, SelectObject attaches it to a memory context, and BitBlt
 * asks both contexts for their images and passes the clipped rectangle to DrawImage. A context
 * only points at its selected bitmap, so the two are deleted separately and the bitmap must
 * outlive any drawing through that context.
 */
#include "platform/Gdi.h"

#include "codecs/Convert.h"
#include "filters/PixelMemory.h"
#include "platform/Drawing.h"

#include <QImage>

#include <algorithm>
#include <atomic>
#include <limits>

namespace platform {

// Owns the pixel memory; the image is a view of the same bytes, so what the caller writes through
// the pointer shows in later copies.
class Bitmap {
public:
    Bitmap(std::uint8_t* bits, std::size_t bytes, QImage image) : bits_(bits), bytes_(bytes), image_(std::move(image))
    {
        ++live;
    }
    ~Bitmap()
    {
        // The view goes before the memory it refers to, because QImage does not own a buffer
        // handed to it.
        image_ = QImage();
        filters::FreePixelMemory(bits_, bytes_);
        --live;
    }
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    QImage* Image() { return &image_; }

    static inline std::atomic<int> live{0};

private:
    std::uint8_t* bits_;
    std::size_t bytes_;
    QImage image_;
};

namespace {

std::atomic<int> liveContexts{0};

class MemoryContext final : public DeviceContext {
public:
    MemoryContext() { ++liveContexts; }
    ~MemoryContext() override { --liveContexts; }
    QImage* Surface() const override { return selected_ ? selected_->Image() : nullptr; }
    HBITMAP Select(HBITMAP bitmap)
    {
        // Ownership does not move: the previous bitmap, null the first time, goes back to the
        // caller and is not deleted.
        HBITMAP old = selected_;
        selected_ = bitmap;
        return old;
    }

private:
    HBITMAP selected_ = nullptr;
};

DeviceContext& Screen()
{
    // Has no surface, so BitBlt to or from it returns false.
    static DeviceContext screen;
    return screen;
}

}  // namespace

HDC GetDC(void*) { return &Screen(); }

int ReleaseDC(void*, HDC dc) { return dc == &Screen() ? 1 : 0; }

HDC CreateCompatibleDC(HDC) { return new MemoryContext; }

HBITMAP CreateDIBSection(HDC, const BitmapInfoHeader& header, std::uint32_t usage, void** bits,
                         void*, std::uint32_t)
{
    if (bits)
        *bits = nullptr;
    if (header.biSize != 40 || header.biPlanes != 1 || header.biBitCount != 24 ||
        header.biCompression != BI_RGB || usage != DIB_RGB_COLORS)
        return nullptr;
    // Only top-down bitmaps (negative height) are needed, so only they are made.
    const std::int64_t width = header.biWidth;
    // Widened before negating, since the lowest 32-bit value has no 32-bit opposite.
    const std::int64_t height = -std::int64_t(header.biHeight);
    if (width <= 0 || height <= 0)
        return nullptr;
    // Rounds up to a multiple of 4: a width of 5 needs 15 bytes and gets 16.
    const std::int64_t stride = (3 * width + 3) & ~std::int64_t(3);
    if (stride > std::numeric_limits<std::int32_t>::max() ||
        height > std::numeric_limits<std::int64_t>::max() / stride)
        return nullptr;
    // Fresh pages read black and cost nothing until touched.
    const auto bytes = static_cast<std::size_t>(stride * height);
    auto* memory = static_cast<std::uint8_t*>(filters::AllocatePixelMemory(bytes));
    if (!memory)
        return nullptr;
    QImage image(memory, int(width), int(height), qsizetype(stride), QImage::Format_BGR888);
    // No Bitmap owns the memory yet, so it is released here.
    if (image.isNull()) {
        filters::FreePixelMemory(memory, bytes);
        return nullptr;
    }
    if (bits)
        *bits = memory;
    return new Bitmap(memory, bytes, std::move(image));
}

HBITMAP SelectObject(HDC dc, HBITMAP bitmap)
{
    auto* memory = dynamic_cast<MemoryContext*>(dc);
    if (!memory)
        return nullptr;
    return memory->Select(bitmap);
}

bool DeleteDC(HDC dc)
{
    // The shared screen context is static and must not be deleted; it fails this cast, as null
    // does.
    if (!dynamic_cast<MemoryContext*>(dc))
        return false;
    delete dc;
    return true;
}

bool DeleteObject(HBITMAP bitmap)
{
    if (!bitmap)
        return false;
    delete bitmap;
    return true;
}

bool BitBlt(HDC dest, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
            HDC source, std::int32_t sourceX, std::int32_t sourceY, std::uint32_t rop)
{
    if (!dest || !source || rop != SRCCOPY)
        return false;
    QImage* to = dest->Surface();
    QImage* from = source->Surface();
    if (!to || !from || to->isNull() || from->isNull())
        return false;
    if (width <= 0 || height <= 0)
        return true;
    // Clipped to the source in 64 bits, so that no coordinate overflows,
    // then to the destination by the drawing.
    const std::int64_t x0 = std::max<std::int64_t>(sourceX, 0), y0 = std::max<std::int64_t>(sourceY, 0);
    // With sourceX -3, width 10 and x 5, columns 0 to 6 are copied and land at 8.
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(sourceX) + width, from->width());
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(sourceY) + height, from->height());
    const std::int64_t toX = std::int64_t(x) + (x0 - sourceX), toY = std::int64_t(y) + (y0 - sourceY);
    // Converting to int needs this range, and a copy starting beyond it could not reach the target
    // anyway.
    const auto outside = [](std::int64_t v) { return v <= -(std::int64_t(1) << 31) || v >= (std::int64_t(1) << 31); };
    if (x1 <= x0 || y1 <= y0 || outside(toX) || outside(toY))
        return true;
    const QRect clipped(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
    return DrawImage(*to, QRectF(QPointF(double(toX), double(toY)), clipped.size()), *from, clipped);
}

int LiveBitmapCount() { return Bitmap::live; }
int LiveMemoryContextCount() { return liveContexts; }

}  // namespace platform
