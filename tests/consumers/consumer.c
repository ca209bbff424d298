/* Sharpens a binary PPM with libunsharp's C interface, in place and out of place:
 *   consumer-c RADIUS AMOUNT THRESHOLD IN.ppm OUT.ppm */
#include <unsharp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs one picture through the library's C calls in three ways and lets the results check each
   other. The padded copy is made first, then the in-place call overwrites the pixels, and the two
   are compared row by row. The file is then read a second time to feed the sample calls, as bytes
   and as 16-bit values. The in-place result is the reference throughout and is what gets written.
   A wrong argument count exits with 2, other failures with 1. */
int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s RADIUS AMOUNT THRESHOLD IN.ppm OUT.ppm\n", argv[0]);
        return 2;
    }
    FILE* in = fopen(argv[4], "rb");
    int width = 0, height = 0, maxval = 0;
    /* The tests run left to right, so the sizes are looked at only after all three numbers were
       read. fgetc takes the single whitespace byte after the maximum, leaving the stream at the
       first pixel byte. */
    if (!in || fscanf(in, "P6 %d %d %d", &width, &height, &maxval) != 3 || maxval != 255 || fgetc(in) == EOF ||
        width <= 0 || height <= 0) {
        fprintf(stderr, "%s: not a binary PPM of bytes\n", argv[4]);
        return 1;
    }
    /* Widened before multiplying: 40000 x 30000 x 3 is 3.6 billion, more than a 32-bit int holds. */
    const size_t bytes = (size_t)width * (size_t)height * 3;
    unsigned char* pixels = malloc(bytes);
    if (!pixels || fread(pixels, 1, bytes, in) != bytes) {
        fprintf(stderr, "%s: truncated\n", argv[4]);
        return 1;
    }
    fclose(in);
    /* Out of place too, into rows with padding: the same bytes. */
    const ptrdiff_t padded = (ptrdiff_t)width * 3 + 7;
    unsigned char* into = malloc((size_t)padded * (size_t)height);
    if (!into) {
        fprintf(stderr, "%s: not enough memory\n", argv[4]);
        return 1;
    }
    const float radius = strtof(argv[1], NULL);
    /* Has to come before the in-place call, which replaces the source bytes this one reads. */
    const unsharp_status copied = unsharp_sharpen_into(pixels, (ptrdiff_t)width * 3, into, padded, width, height, 3,
                                                       radius, atoi(argv[2]), atoi(argv[3]), 0, 1);
    const unsharp_status status = unsharp_sharpen(pixels, width, height, (ptrdiff_t)width * 3, 3, radius,
                                                  atoi(argv[2]), atoi(argv[3]), 0, 0);
    if (status != UNSHARP_OK || copied != UNSHARP_OK) {
        fprintf(stderr, "%s: %s\n", argv[4], unsharp_last_error());
        return 1;
    }
    /* Row by row because the strides differ: at width 100 a row starts every 307 bytes in one
       buffer and every 300 in the other. The 7 padding bytes were never set here, so they stay out
       of the comparison. */
    for (int y = 0; y < height; ++y)
        if (memcmp(into + (size_t)y * (size_t)padded, pixels + (size_t)y * (size_t)width * 3, (size_t)width * 3)) {
            fprintf(stderr, "%s: unsharp_sharpen_into differs from unsharp_sharpen in row %d\n", argv[4], y);
            return 1;
        }
    free(into);
    /* The sample calls (0.4): bytes through them are the same bytes; 16-bit
     * samples of the same picture x 257 are taken too. */
    unsigned char* again = malloc(bytes);
    unsigned short* wide = malloc(bytes * 2);
    if (!again || !wide) {
        fprintf(stderr, "%s: not enough memory\n", argv[4]);
        return 1;
    }
    FILE* reread = fopen(argv[4], "rb");
    /* Suppressed conversions are not counted, so a header read to its end returns 0 here, not 3. */
    if (!reread || fscanf(reread, "P6 %*d %*d %*d") != 0 || fgetc(reread) == EOF || fread(again, 1, bytes, reread) != bytes) {
        fprintf(stderr, "%s: cannot read it again\n", argv[4]);
        return 1;
    }
    fclose(reread);
    /* Multiplying by 257 repeats the byte in both halves, so 0 stays 0 and 255 becomes 65535, the
       full 16-bit range. */
    for (size_t i = 0; i < bytes; ++i)
        wide[i] = (unsigned short)(again[i] * 257);
    const unsharp_status samples = unsharp_sharpen_samples(again, (ptrdiff_t)width * 3, again, (ptrdiff_t)width * 3,
                                                           width, height, 3, UNSHARP_UINT8, radius, atoi(argv[2]),
                                                           atoi(argv[3]), 0, 0);
    /* The stride is in bytes: three samples of two bytes make 6 per pixel. Only the status of this
       call is checked, not its samples. */
    const unsharp_status deep = unsharp_sharpen_samples(wide, (ptrdiff_t)width * 6, wide, (ptrdiff_t)width * 6, width,
                                                        height, 3, UNSHARP_UINT16, radius, atoi(argv[2]),
                                                        atoi(argv[3]), 0, 0);
    if (samples != UNSHARP_OK || deep != UNSHARP_OK || memcmp(again, pixels, bytes) != 0) {
        fprintf(stderr, "%s: the sample calls differ or fail (%s)\n", argv[4], unsharp_last_error());
        return 1;
    }
    free(again);
    free(wide);
    FILE* out = fopen(argv[5], "wb");
    /* fclose is part of the test because buffered bytes may fail to reach the file only then. */
    if (!out || fprintf(out, "P6\n%d %d\n255\n", width, height) < 0 || fwrite(pixels, 1, bytes, out) != bytes ||
        fclose(out) != 0) {
        fprintf(stderr, "%s: cannot write it\n", argv[5]);
        return 1;
    }
    free(pixels);
    printf("libunsharp %s\n", unsharp_version());
    return 0;
}
