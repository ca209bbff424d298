// Runs without an operating system, on an emulated processor that has
// AVX-512: the AVX-512 lane kernels (eight and six vectors in flight)
// against the SSE2 one (which the other
// tests hold to the straightforward filter) on the same lanes, blur and
// mask, every range of sigma, lengths from 1 up; and its mask against the
// integer definition for every amount. Reports on the first serial port:
// "KERNEL CHECK PASS <cases>" or the first difference.
#include "filters/LaneKernel.h"
#include "filters/RecursiveGaussian.h"
#include "filters/UnsharpMask.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

extern "C" {
// A kernel that waits for rows from other threads yields while it waits;
// here there is one thread and nothing to wait for.
int sched_yield() { return 0; }

// The compiler may call these for copies and clears.
void* memcpy(void* dst, const void* src, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}
void* memset(void* dst, int c, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    while (n--)
        *d++ = static_cast<unsigned char>(c);
    return dst;
}
void* memmove(void* dst, const void* src, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (d < s)
        while (n--)
            *d++ = *s++;
    else
        while (n--)
            d[n] = s[n];
    return dst;
}
}

namespace {

inline void Out8(std::uint16_t port, std::uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline std::uint8_t In8(std::uint16_t port)
{
    std::uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

constexpr std::uint16_t kCom1 = 0x3F8;

void SerialInit()
{
    Out8(kCom1 + 1, 0x00);  // no interrupts
    Out8(kCom1 + 3, 0x80);  // divisor follows
    Out8(kCom1 + 0, 0x01);  // 115200 baud
    Out8(kCom1 + 1, 0x00);
    Out8(kCom1 + 3, 0x03);  // 8 bits, no parity, one stop bit
    Out8(kCom1 + 2, 0xC7);  // FIFO on
}

void Put(char c)
{
    while (!(In8(kCom1 + 5) & 0x20)) {
    }
    Out8(kCom1, std::uint8_t(c));
}

void Print(const char* s)
{
    while (*s)
        Put(*s++);
}

void PrintInt(long long v)
{
    if (v < 0) {
        Put('-');
        v = -v;
    }
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        Put(digits[--n]);
}

// Ends the emulation, once the last character has left the serial port:
// the emulator's own shutdown port.
void Shutdown()
{
    while (!(In8(kCom1 + 5) & 0x40)) {
    }
    for (const char* s = "Shutdown"; *s; ++s)
        Out8(0x8900, std::uint8_t(*s));
}

bool HasAvx512()
{
    unsigned a = 7, b, c = 0, d;
    asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    return (b >> 16) & 1;
}

std::uint64_t state = 0x9E3779B97F4A7C15ull;
std::uint32_t Next()
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return std::uint32_t(state >> 16);
}

constexpr int kLanes = filters::lanes::kAvx512Lanes;
constexpr int kMaxN = 700;
constexpr int kPitch = kLanes + 3;  // positions not packed, as in a picture

std::uint8_t input[kMaxN * kPitch];
std::uint8_t original[kMaxN * kPitch];
std::uint8_t outSse2[kMaxN * kPitch];
std::uint8_t outAvx512[kMaxN * kPitch];
std::uint8_t outSix[kMaxN * kPitch];
alignas(64) double work[(kMaxN + 6) * kLanes];

// "KERNEL CHECK FAIL: <what> <values>", then the end of the emulation.
void Fail(const char* what, std::initializer_list<long long> values)
{
    Print("KERNEL CHECK FAIL: ");
    Print(what);
    for (long long v : values) {
        Put(' ');
        PrintInt(v);
    }
    Put('\n');
    Shutdown();
}

// The mask's quotient for every amount up to the clamp and every difference,
// against the integer definition: identity coefficients (B = 1, no feedback)
// make the blurred byte the one given. Each difference comes with the
// smallest and the largest saved byte it allows.
bool EveryAmount(long long& cases)
{
    constexpr int kValues = 2 * 511;
    constexpr int n = (kValues + kLanes - 1) / kLanes;
    static std::uint8_t saved[n * kLanes], blurred[n * kLanes], out[n * kLanes];
    int i = 0;
    for (int d = -255; d <= 255; ++d)
        for (int s : {d > 0 ? d : 0, d < 0 ? 255 + d : 255}) {
            saved[i] = std::uint8_t(s);
            blurred[i] = std::uint8_t(s - d);
            ++i;
        }
    filters::GaussianCoefficients identity{};
    identity.B = 1.0;
    for (int amount = -25600; amount <= 25600; ++amount) {
        for (int j = 0; j < n * kLanes; ++j)
            out[j] = saved[j];
        const filters::lanes::Mask mask{double(amount), 0.0};
        const filters::lanes::GroupArgs a{blurred, kLanes, out, kLanes, n, work, &identity, &mask};
        filters::lanes::Avx512Groups().u8(a);
        ++cases;
        for (int j = 0; j < kValues; ++j)
            if (out[j] != filters::UnsharpByte(saved[j], blurred[j], amount, 0)) {
                Fail("amount, saved, blurred, result", {amount, saved[j], blurred[j], out[j]});
                return false;
            }
    }
    return true;
}

void Fill(std::uint8_t* p, int n, bool smooth)
{
    for (int i = 0; i < n * kPitch; ++i)
        p[i] = std::uint8_t(Next());
    if (smooth)  // neighbours close: differences near the thresholds
        for (int i = kPitch; i < n * kPitch; ++i)
            p[i] = std::uint8_t(p[i - kPitch] + int(Next() % 7) - 3);
}

}  // namespace

extern "C" void CheckMain()
{
    SerialInit();
    if (!HasAvx512()) {
        Print("KERNEL CHECK FAIL: the processor has no AVX-512\n");
        Shutdown();
        return;
    }
    using namespace filters;
    const float radii[] = {-5.0f, 0.3f, 0.5f, 1.0f, 2.4999998f, 2.5f, 7.25f, 50.0f, 512.0f};
    const int lengths[] = {1, 2, 3, 4, 7, 33, 250, 700};
    const lanes::Mask masks[] = {{50, 0}, {-300, 5}, {25600, 256}, {-25600, -1}, {1, 1}, {175, 3}};
    long long cases = 0;
    for (float radius : radii) {
        const GaussianCoefficients k = ComputeGaussianCoefficients(radius);
        for (int n : lengths)
            for (int m = -1; m < int(sizeof masks / sizeof masks[0]); ++m) {
                Fill(input, n, m % 2 == 0);
                Fill(original, n, m % 2 != 0);
                for (int i = 0; i < n * kPitch; ++i)
                    outSse2[i] = outAvx512[i] = outSix[i] = original[i];
                lanes::GroupArgs a{};
                a.in = input;
                a.inPitch = a.outPitch = kPitch;
                a.n = n;
                a.w = work;
                a.k = &k;
                a.mask = m < 0 ? nullptr : &masks[m];
                for (int g = 0; g < kLanes; g += lanes::kSse2Lanes) {
                    lanes::GroupArgs s = a;
                    s.in += g;
                    s.out = outSse2 + g;
                    lanes::Sse2Groups().u8(s);
                }
                a.out = outAvx512;
                lanes::Avx512Groups().u8(a);
                a.out = outSix;
                lanes::Avx512SixGroups().u8(a);
                cases += 2;
                for (int p = 0; p < n; ++p)
                    for (int lane = 0; lane < kLanes; ++lane) {
                        const int i = p * kPitch + lane;
                        if (outSse2[i] != outAvx512[i]) {
                            Fail("radius x 1000, length, mask, position, lane, SSE2, AVX-512",
                                 {(long long)(radius * 1000), n, m, p, lane, outSse2[i], outAvx512[i]});
                            return;
                        }
                        // The six vectors' lanes, and beyond them the saved bytes untouched.
                        const int six = lane < lanes::kAvx512SixLanes ? outSse2[i] : original[i];
                        if (outSix[i] != six) {
                            Fail("radius x 1000, length, mask, position, lane, expected, AVX-512 six vectors",
                                 {(long long)(radius * 1000), n, m, p, lane, six, outSix[i]});
                            return;
                        }
                    }
            }
    }
    if (!EveryAmount(cases))
        return;
    Print("KERNEL CHECK PASS ");
    PrintInt(cases);
    Print("\n");
    Shutdown();
}
