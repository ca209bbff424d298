// PNG as the reader and the writer see it: read by libpng under our own
// functions (PngRead.h), written in pieces side by side (PngWrite.h).
#pragma once

#include "codecs/Codec.h"

namespace files {

extern const Codec kPngCodec;

}  // namespace files
