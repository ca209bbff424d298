// BMP as the reader sees it: Qt's reader decodes it, and leaves the rest of
// a short file black; our walk of its headers tells a whole file first.
#pragma once

#include "codecs/Codec.h"

namespace files {

extern const Codec kBmpCodec;

}  // namespace files
