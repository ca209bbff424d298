// The filter's arithmetic alone, for one vector width: lane-steps of the
// recursion (four double products, three sums in the written order, the
// value rounded to a float and widened back), eight vectors in flight as the
// kernel keeps them, each step depending on the three before it, and no
// memory traffic. Built once per width (FLOOR_LANES doubles a vector) with
// that width's instruction set; FLOOR_NAME names the function.
#include <cstdint>

namespace {

constexpr int kLanes = FLOOR_LANES;
typedef double D __attribute__((vector_size(8 * kLanes)));
typedef float F __attribute__((vector_size(4 * kLanes)));

inline D Widened(D t) { return __builtin_convertvector(__builtin_convertvector(t, F), D); }

}  // namespace

// Runs `steps` steps of 8 vectors; returns a value that depends on them all.
double FLOOR_NAME(std::int64_t steps)
{
    constexpr int kVectors = 8;
    D h1[kVectors], h2[kVectors], h3[kVectors];
    const D B = D{} + 0.3, a1 = D{} + 1.1, a2 = D{} - 0.5, a3 = D{} + 0.1, x = D{} + 17.0;
    for (int v = 0; v < kVectors; ++v)
        h1[v] = h2[v] = h3[v] = D{} + double(v);
    for (std::int64_t i = 0; i < steps; ++i) {
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; ++v) {
            const D t = Widened(((B * x + a1 * h1[v]) + a2 * h2[v]) + a3 * h3[v]);
            h3[v] = h2[v];
            h2[v] = h1[v];
            h1[v] = t;
        }
    }
    double sum = 0;
    for (int v = 0; v < kVectors; ++v)
        for (int l = 0; l < kLanes; ++l)
            sum += h1[v][l];
    return sum;
}
