/* libunsharp: a recursive (IIR) Gaussian blur and an unsharp mask whose cost
 * does not grow with the radius, with exactly defined output bytes.
 *
 * Pictures are 8-bit interleaved rows with a stride, filtered in place:
 * 1 channel (grey), 3 (RGB or BGR; each channel is filtered alone, so the
 * order does not matter) or 4 (RGBA, BGRA, ...: the fourth byte of each pixel
 * is left as it is). Bytes between a row's pixels and the next row are never
 * touched.
 *
 * Every function returns a status and never aborts; on any status but
 * UNSHARP_OK the picture is untouched. Calls may come from several threads;
 * they run one at a time, each on as many threads as it asks for. Work
 * memory (about twice the picture) is kept from one call to the next, for
 * speed, and given back when a much smaller picture follows. */
#ifndef UNSHARP_H
#define UNSHARP_H

#include <stddef.h>
#include <stdint.h>

#define UNSHARP_VERSION_MAJOR 0
#define UNSHARP_VERSION_MINOR 2
#define UNSHARP_VERSION_PATCH 1

#if defined(__GNUC__) && !defined(UNSHARP_STATIC)
#define UNSHARP_API __attribute__((visibility("default")))
#else
#define UNSHARP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum unsharp_status {
    UNSHARP_OK = 0,
    /* A null picture, a negative size, a channel count other than 1, 3 or 4,
     * a stride shorter than a row of pixels, a radius that is not a finite
     * number, a thread count outside 0 .. 1024, or an unknown flag. */
    UNSHARP_ERROR_ARGUMENT = 1,
    /* Work memory (about twice the picture) could not be had. */
    UNSHARP_ERROR_MEMORY = 2
} unsharp_status;

/* Flags. UNSHARP_PRECISE keeps the blur's histories in double precision
 * instead of the defined filter's 32-bit floats: on large pictures at radii
 * in the hundreds the floats drift from a Gaussian, the doubles do not. The
 * bytes are then not the defined filter's. */
#define UNSHARP_PRECISE 1u

/* Blurs the picture in place with the Gaussian of standard deviation
 * `radius` pixels (below 0.5, as 0.5). threads: 0 for every core the
 * process may run on. A picture of width or height 0 is left as it is. */
UNSHARP_API unsharp_status unsharp_blur(uint8_t* pixels, int32_t width, int32_t height, ptrdiff_t stride,
                                        int channels, float radius, unsigned flags, int threads);

/* Sharpens in place: each byte's difference d from its blurred value is
 * scaled by amount / 100 (truncated toward zero) and added, where |d|
 * reaches the threshold; the result is clamped to 0 .. 255. */
UNSHARP_API unsharp_status unsharp_sharpen(uint8_t* pixels, int32_t width, int32_t height, ptrdiff_t stride,
                                           int channels, float radius, int32_t amount, int32_t threshold,
                                           unsigned flags, int threads);

/* The library's version, "MAJOR.MINOR.PATCH", and the same as
 * MAJOR * 10000 + MINOR * 100 + PATCH, of the library actually loaded. */
UNSHARP_API const char* unsharp_version(void);
UNSHARP_API int unsharp_version_number(void);

/* A sentence in English for a status (never null). */
UNSHARP_API const char* unsharp_status_message(unsharp_status status);

#ifdef __cplusplus
}
#endif

#endif
