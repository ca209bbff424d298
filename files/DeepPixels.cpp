#include "files/DeepPixels.h"

#include <QRgba64>

#include <algorithm>

namespace files {

QImage ToImage(const DeepPicture& p)
{
    const bool sixteen = p.bits == 16;
    QImage image;
    if (p.Grey() && !p.Alpha()) {
        image = QImage(p.width, p.height, sixteen ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8);
    } else {
        const QImage::Format wide = p.Alpha() ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
        image = QImage(p.width, p.height, wide);
    }
    if (image.isNull())
        return image;
    for (int y = 0; y < p.height; ++y) {
        const std::uint16_t* in = p.samples.data() + std::size_t(y) * std::size_t(p.RowSamples());
        uchar* line = image.scanLine(y);
        for (int x = 0; x < p.width; ++x, in += p.channels) {
            if (p.Grey() && !p.Alpha()) {
                if (sixteen)
                    reinterpret_cast<quint16*>(line)[x] = in[0];
                else
                    line[x] = uchar(in[0]);
                continue;
            }
            const auto wide = [&](std::uint16_t v) { return sixteen ? v : std::uint16_t(v * 257); };
            const std::uint16_t r = wide(in[0]), g = wide(p.Grey() ? in[0] : in[1]), b = wide(p.Grey() ? in[0] : in[2]);
            const std::uint16_t a = p.Alpha() ? wide(in[p.channels - 1]) : 65535;
            reinterpret_cast<QRgba64*>(line)[x] = QRgba64::fromRgba64(r, g, b, a);
        }
    }
    return image;
}

DeepPicture FromImage(const QImage& image)
{
    DeepPicture p;
    const bool alpha = image.hasAlphaChannel();
    const QImage straight = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (straight.isNull())
        return p;
    p.width = straight.width();
    p.height = straight.height();
    p.bits = 8;
    p.channels = alpha ? 4 : 3;
    p.samples.resize(std::size_t(p.RowSamples()) * std::size_t(p.height));
    for (int y = 0; y < p.height; ++y) {
        const uchar* in = straight.constScanLine(y);
        std::uint16_t* out = p.samples.data() + std::size_t(y) * std::size_t(p.RowSamples());
        for (std::int64_t i = 0; i < p.RowSamples(); ++i)
            out[i] = in[i];
    }
    return p;
}

bool ReduceToGrey(DeepPicture& p)
{
    if (p.Grey())
        return true;
    const std::size_t pixels = std::size_t(p.width) * std::size_t(p.height), n = std::size_t(p.channels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint16_t* px = p.samples.data() + i * n;
        if (px[0] != px[1] || px[0] != px[2])
            return false;
    }
    const std::size_t out = n - 2;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint16_t* px = p.samples.data() + i * n;
        p.samples[i * out] = px[0];
        if (out == 2)
            p.samples[i * out + 1] = px[3];
    }
    p.samples.resize(pixels * out);
    p.channels = int(out);
    return true;
}

void Orient(DeepPicture& p, int o)
{
    if (o < 2 || o > 8)
        return;
    const bool swap = o >= 5;
    const std::int64_t W = p.width, H = p.height, n = p.channels;
    const std::int64_t w = swap ? H : W, h = swap ? W : H;
    std::vector<std::uint16_t> out(p.samples.size());
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            // The stored pixel that shows at (x, y) once upright.
            std::int64_t sx = x, sy = y;
            switch (o) {
            case 2: sx = W - 1 - x; break;
            case 3: sx = W - 1 - x; sy = H - 1 - y; break;
            case 4: sy = H - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = H - 1 - x; break;
            case 7: sx = W - 1 - y; sy = H - 1 - x; break;
            case 8: sx = W - 1 - y; sy = x; break;
            }
            std::copy_n(p.samples.data() + (sy * W + sx) * n, n, out.data() + (y * w + x) * n);
        }
    p.samples = std::move(out);
    p.width = std::int32_t(w);
    p.height = std::int32_t(h);
}

void FlattenAlpha(DeepPicture& p)
{
    if (!p.Alpha())
        return;
    const int colours = p.channels - 1;
    const std::int64_t top = p.Max();
    std::vector<std::uint16_t> out(std::size_t(std::int64_t(p.width) * p.height * colours));
    const std::size_t pixels = std::size_t(p.width) * std::size_t(p.height);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint16_t* in = p.samples.data() + i * std::size_t(p.channels);
        const std::int64_t a = in[colours];
        for (int c = 0; c < colours; ++c) {
            const std::int64_t v = in[c] * a;
            out[i * std::size_t(colours) + std::size_t(c)] = std::uint16_t((v + (top - a) * top + top / 2) / top);
        }
    }
    p.samples = std::move(out);
    p.channels = colours;
}

}  // namespace files
