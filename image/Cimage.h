// The one image type: a 24-bit pixel buffer (blue, green, red; rows top-down;
// each row padded to a multiple of 4 bytes) that is also a bitmap selected
// into a memory drawing context, so the filters, the picture import and the
// screen copy all work on the same bytes.
#pragma once

#include "platform/Gdi.h"
#include "platform/Picture.h"

#include <cstdint>
#include <optional>
#include <span>

class Cimage {
public:
    Cimage() = default;
    ~Cimage() { Class_Terminate(); }
    Cimage(const Cimage&) = delete;
    Cimage& operator=(const Cimage&) = delete;

    std::uint8_t* Pointer() const { return Pointer_; }
    std::int32_t Width() const { return Width_; }
    std::int32_t Height() const { return Height_; }
    std::int32_t Stride() const { return Stride_; }
    platform::HDC hdc() const { return hdc_; }
    platform::HBITMAP handle() const { return handle_; }
    // The pixel memory, Stride * Height bytes; empty when there is no image.
    std::span<std::uint8_t> ImageData() const { return ImageData_; }

    // True when a Width x Height buffer exists afterwards. A non-positive size
    // changes nothing; any other request first releases the current image.
    bool CreateNewImage(std::int32_t Width, std::int32_t Height);
    // Copies the buffer (or a part of it) onto a drawing context; a Width or
    // Height of exactly 0 stands for the buffer's own.
    bool OutPut(platform::HDC OutDC, std::int32_t X = 0, std::int32_t Y = 0, std::int32_t Width = 0,
                std::int32_t Height = 0, std::int32_t SrcX = 0, std::int32_t SrcY = 0,
                std::int32_t dwRop = 13369376);
    // Releases the context and the bitmap; harmless on an empty buffer.
    void DisposeResource();
    // Re-creates the buffer at the picture's pixel size and draws it in;
    // false when either cannot be done.
    bool LoadPictureFromStdPicture(const platform::StdPicture& StdPic);
    // Sharpens in place with the recursive Gaussian as its blur; returns the
    // elapsed milliseconds, or nothing when the sharpening could not run (no
    // work memory): the picture is then as it was.
    std::optional<std::int32_t> UnsharpMask(float Radius = 5, std::int32_t Amount = 10, std::int32_t Threshold = 20);

private:
    // What the unsharp mask does with each blurred byte (see GaussianBlur).
    struct Sharpening {
        std::int32_t Amount;
        std::int32_t Threshold;
    };

    void Class_Terminate() { DisposeResource(); }
    // Blurs the buffer in place with the recursive Gaussian (sigma = Radius
    // pixels) and returns the elapsed milliseconds, or nothing when there is
    // no work memory (the buffer is then as it was). With `sharpen`, each
    // blurred byte is combined with the byte it replaces as the column pass
    // writes it: the buffer is its own saved copy.
    std::optional<std::int32_t> GaussianBlur(float Radius, const std::optional<Sharpening>& sharpen = std::nullopt);
    std::int32_t HimetricToPixels(const std::int32_t& Extent, bool Horizontal) const;

    std::int32_t Width_ = 0;
    std::int32_t Height_ = 0;
    std::int32_t Stride_ = 0;
    platform::HDC hdc_ = nullptr;
    std::uint8_t* Pointer_ = nullptr;
    platform::HBITMAP handle_ = nullptr;
    platform::HBITMAP OldBitmap_ = nullptr;
    std::span<std::uint8_t> ImageData_;
};
