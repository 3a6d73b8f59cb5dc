// Integer division for the Cortex-M0, which has no divide instruction: shift and subtract,
// small rather than fast (the library's routines take about 700 bytes of flash), with only as
// many steps as the quotient has bits.
#include <stdint.h>

extern "C" {
// Quotient in r0, remainder in r1, which is how a 64-bit result is returned. A zero divisor
// gives an all-ones quotient and the dividend as remainder.
uint64_t __aeabi_uidivmod(uint32_t dividend, uint32_t divisor) {
    if (divisor == 0U) return (static_cast<uint64_t>(dividend) << 32) | 0xFFFFFFFFU;
    // The divisor moves up under the dividend's leading one, then comes back a bit per step.
    uint32_t bit = 1;
    while (divisor < dividend && (divisor >> 31) == 0U) {
        divisor <<= 1;
        bit <<= 1;
    }
    uint32_t quotient = 0;
    do {
        if (dividend >= divisor) {
            dividend -= divisor;
            quotient |= bit;
        }
        divisor >>= 1;
        bit >>= 1;
    } while (bit != 0U);
    return (static_cast<uint64_t>(dividend) << 32) | quotient;
}

// Truncating signed division; the remainder takes the sign of the dividend.
int64_t __aeabi_idivmod(int32_t dividend, int32_t divisor) {
    const uint32_t n = dividend < 0 ? 0U - static_cast<uint32_t>(dividend) : static_cast<uint32_t>(dividend);
    const uint32_t d = divisor < 0 ? 0U - static_cast<uint32_t>(divisor) : static_cast<uint32_t>(divisor);
    const uint64_t qr = __aeabi_uidivmod(n, d);
    uint32_t quotient = static_cast<uint32_t>(qr);
    uint32_t remainder = static_cast<uint32_t>(qr >> 32);
    if ((dividend < 0) != (divisor < 0)) quotient = 0U - quotient;
    if (dividend < 0) remainder = 0U - remainder;
    return static_cast<int64_t>((static_cast<uint64_t>(remainder) << 32) | quotient);
}

// The quotient-only forms leave the same quotient in r0.
uint64_t __aeabi_uidiv(uint32_t dividend, uint32_t divisor) __attribute__((alias("__aeabi_uidivmod")));
int64_t __aeabi_idiv(int32_t dividend, int32_t divisor) __attribute__((alias("__aeabi_idivmod")));
}
