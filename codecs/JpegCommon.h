// What the JPEG reader and writer share: the strips' layout, libjpeg's
// error manager, a walk of the segments before the first scan.
#pragma once

#include "codecs/FileStructure.h"

#include <QByteArray>

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>
#include <jerror.h>

namespace files::jpeg {

// The encoder's minimum coded unit with its usual sampling (luma at full
// size, both chroma planes halved each way): 16 x 16 pixels.
inline constexpr int kMcu = 16;
// At most this many strips: enough to keep every core busy, few enough that
// the markers between them cost nothing.
inline constexpr int kMostStrips = 64;
inline constexpr unsigned kMostMcusBetweenRestarts = 65535;

struct Layout {
    int mcuColumns = 0;
    int stripRows = 0;  // pixel rows per strip, a multiple of the MCU's height
    int strips = 0;
};

// Strips of whole MCU rows of `mcuWidth` x `mcuHeight` pixels (16 x 16 for
// 4:2:0, 16 x 8 for 4:2:2, 8 x 8 for 4:4:4).
inline Layout LayoutFor(int width, int height, int mcuWidth = kMcu, int mcuHeight = kMcu)
{
    Layout l;
    l.mcuColumns = (width + mcuWidth - 1) / mcuWidth;
    const int mcuRows = (height + mcuHeight - 1) / mcuHeight;
    if (l.mcuColumns <= 0 || unsigned(l.mcuColumns) > kMostMcusBetweenRestarts)
        return l;
    const int byCount = (mcuRows + kMostStrips - 1) / kMostStrips;
    const int byInterval = int(kMostMcusBetweenRestarts / unsigned(l.mcuColumns));
    const int stripMcuRows = std::max(1, std::min(byCount, byInterval));
    l.stripRows = stripMcuRows * mcuHeight;
    l.strips = (mcuRows + stripMcuRows - 1) / stripMcuRows;
    return l;
}

// libjpeg reports errors by calling error_exit, which must not return.
// Its warnings are counted here, by their codes: those that mark damaged
// data, never what any logging of it prints.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    int damage = 0;
    char first[JMSG_LENGTH_MAX] = {};  // the first damage, in libjpeg's words
};

extern "C" inline void LeaveOnError(j_common_ptr common)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(common->err)->jump, 1);
}

// Warnings that say nothing of the pixels: a header of a newer revision,
// an unknown colour transform code, scan parameters a sequential file
// ignores, an ICC profile's chunks out of order.
inline bool Harmless(int code)
{
    return code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_NOT_SEQUENTIAL || code == JWRN_BOGUS_ICC;
}

// Level -1 is a warning; traces are of no concern.
extern "C" inline void NoteWarning(j_common_ptr common, int level)
{
    auto* errors = reinterpret_cast<ErrorManager*>(common->err);
    if (level >= 0 || Harmless(errors->base.msg_code))
        return;
    if (errors->damage++ == 0)
        (*errors->base.format_message)(common, errors->first);
}

// Walks a JPEG's segments from its start marker to its first scan header,
// that one included, calling segment(marker, at, length) for each: `at` is
// where its marker starts, `length` its own (its two length bytes counted).
// True when the scan header was reached with every segment inside the file
// and accepted.
template <class Segment>
bool WalkHeader(const uchar* d, qsizetype size, Segment&& segment)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(d), size);
    const MemorySource source(bytes);
    bool scan = false;
    WalkJpeg(source, [&](const JpegMarker& m) {
        if (m.length == 0 || !segment(uchar(m.code), qsizetype(m.at), qsizetype(m.length)))
            return false;
        scan = m.code == 0xDA;
        return !scan;
    });
    return scan;
}

}  // namespace files::jpeg
