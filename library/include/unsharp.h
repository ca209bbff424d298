/* libunsharp: a recursive (IIR) Gaussian blur and an unsharp mask whose cost
 * does not grow with the radius, with exactly defined output bytes.
 *
 * Pictures are interleaved rows with a stride in bytes: 1 channel (grey),
 * 3 (RGB or BGR; each channel is filtered alone, so the order does not
 * matter) or 4 (RGBA, BGRA, ...: the fourth sample of each pixel is left as
 * it is). Bytes between a row's pixels and the next row are never touched.
 * Samples are bytes, or (since 0.4, the _samples calls) 16-bit integers or
 * 32-bit floats.
 *
 * Every function returns a status and never aborts; on any status but
 * UNSHARP_OK the picture is untouched, and unsharp_last_error() names the
 * argument that was wrong. Calls may come from several threads at once and
 * run side by side, each on as many threads as it asks for (one: on the
 * calling thread alone). Work memory (about twice the picture) is kept per
 * calling thread from one call to the next, for speed, and given back when a
 * much smaller picture follows or the thread ends. The caller's
 * floating-point mode (a rounding mode, flush to zero) changes no byte:
 * every call computes in round-to-nearest on each of its threads and gives
 * the caller's mode back.
 *
 * fork(): a child may call the library without exec (Python's
 * multiprocessing with the "fork" start method does), also when other
 * threads of the parent were inside calls at the fork: the child's first
 * call starts worker threads of its own, the parent's being gone, and the
 * library's locks start afresh there. This goes beyond what POSIX promises
 * a child of a threaded parent (only async-signal-safe calls) and relies
 * on glibc's malloc and pthread_create working in it, as they do; a
 * program that must keep to POSIX calls the library after exec only.
 *
 * UNSHARP_ISA=scalar|sse2|avx2|avx512 in the environment forces one filter
 * kernel, for benchmarks and tests (all give the same bytes); while it names
 * one this processor lacks, or none, every call returns
 * UNSHARP_ERROR_ARGUMENT and unsharp_last_error() says why. */
#ifndef UNSHARP_H
#define UNSHARP_H

#include <stddef.h>
#include <stdint.h>

#define UNSHARP_VERSION_MAJOR 0
#define UNSHARP_VERSION_MINOR 5
#define UNSHARP_VERSION_PATCH 0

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
     * number (or above UNSHARP_WIDEST_PRECISE_RADIUS in the precise mode),
     * a thread count outside 0 .. 1024, an unknown flag or sample
     * type, or wider samples not aligned to their size. */
    UNSHARP_ERROR_ARGUMENT = 1,
    /* Work memory (about twice the picture) could not be had. */
    UNSHARP_ERROR_MEMORY = 2
} unsharp_status;

/* Flags. UNSHARP_PRECISE keeps the blur's histories in double precision
 * instead of the defined filter's 32-bit floats (on large pictures at radii
 * in the hundreds the floats drift from a Gaussian, the doubles do not) and
 * gives every line even edges: both ends start from their edge pixel
 * continued (since 0.3). The bytes are then not the defined filter's. */
#define UNSHARP_PRECISE 1u

/* The widest radius the precise mode takes (so 16-bit and float samples
 * always): its even edges cost a step a pixel of radius, and a double
 * barely holds the recursion beyond it (since 0.5). The defined filter
 * takes any finite radius. */
#define UNSHARP_WIDEST_PRECISE_RADIUS 10000.0f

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

/* Out of place: reads the picture at `src` and writes the result to `dst`,
 * which has the same size and channels and is either `src` itself with the
 * same stride (in place) or does not overlap it. The source is only read;
 * the bytes of a destination row past its pixels are never touched; with
 * four channels the fourth byte of each pixel is copied. Since 0.3. */
UNSHARP_API unsharp_status unsharp_blur_into(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                                             ptrdiff_t dst_stride, int32_t width, int32_t height, int channels,
                                             float radius, unsigned flags, int threads);
UNSHARP_API unsharp_status unsharp_sharpen_into(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                                                ptrdiff_t dst_stride, int32_t width, int32_t height, int channels,
                                                float radius, int32_t amount, int32_t threshold, unsigned flags,
                                                int threads);

/* The samples of the _samples calls (since 0.4). */
typedef enum unsharp_sample {
    UNSHARP_UINT8 = 0,   /* as the calls above */
    UNSHARP_UINT16 = 1,  /* 0 .. 65535, in the machine's byte order */
    UNSHARP_FLOAT32 = 2  /* any values; 0 .. 1 is the usual range */
} unsharp_sample;

/* unsharp_blur_into() and unsharp_sharpen_into() for every sample type:
 * `src` and `dst` point to samples of type `sample`, strides in bytes;
 * 16-bit and float pictures, their rows and strides must be aligned to the
 * sample's size. Bytes take `flags` as above. 16-bit and float pictures
 * are always blurred in the precise mode (UNSHARP_PRECISE is accepted and
 * changes nothing) and each blurred value is the sample it rounds to: 16
 * bits clamped to 0 .. 65535 and rounded half to even, floats the nearest
 * float, unclamped. A float picture with a NaN or an infinity among the
 * channels blurred is refused (UNSHARP_ERROR_ARGUMENT, the error naming its
 * first row, column and channel), as one such sample would make the whole
 * picture NaN; with 4 channels the fourth is not read.
 * The mask is the bytes', in the samples' units:
 *   16 bits: a difference d reaches the threshold at threshold x 257;
 *     the sample becomes s + d x amount / 100, the quotient truncated
 *     toward zero, clamped to 0 .. 65535; every int32 amount is exact.
 *   floats: d reaches it at threshold / 255; the sample becomes
 *     s + d x amount / 100 in double precision, rounded to a float once and
 *     not clamped.
 * A flat picture stays exactly as it is. */
UNSHARP_API unsharp_status unsharp_blur_samples(const void* src, ptrdiff_t src_stride, void* dst,
                                                ptrdiff_t dst_stride, int32_t width, int32_t height, int channels,
                                                unsharp_sample sample, float radius, unsigned flags, int threads);
UNSHARP_API unsharp_status unsharp_sharpen_samples(const void* src, ptrdiff_t src_stride, void* dst,
                                                   ptrdiff_t dst_stride, int32_t width, int32_t height,
                                                   int channels, unsharp_sample sample, float radius,
                                                   int32_t amount, int32_t threshold, unsigned flags, int threads);

/* After a call on this thread that returned UNSHARP_ERROR_ARGUMENT: which
 * argument was wrong and why, in English ("stride: 10 is shorter than a row
 * of 12 bytes"); empty before any such call. Since 0.3. */
UNSHARP_API const char* unsharp_last_error(void);

/* Gives back the work memory the calling thread keeps between its calls
 * (about the size of the last picture it filtered, kept so that the next
 * call pays for no fresh pages) and every block kept for reuse by any
 * thread. The next call takes what it needs anew. Since 0.5. */
UNSHARP_API void unsharp_release_memory(void);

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
