/*
 * Turns samples into a file's bytes; `out` needs room for n bytes at 8 bits, and for 2n otherwise.
 */
#include "codecs/DeepPicture.h"

#include <QtEndian>

namespace files {

void BigEndianSamples(const std::uint16_t* in, std::size_t n, int bits, unsigned char* out)
{
    if (bits == 8) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = uchar(in[i]);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        qToBigEndian<quint16>(in[i], out + 2 * i);
}

}  // namespace files
