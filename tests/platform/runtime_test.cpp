// The firmware's own division routines against the host's division.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

extern "C" {
// Both results come back in one 64-bit value: the quotient in the low word, the remainder in the
// high word. The tests split it with a cast and a shift by 32.
std::uint64_t __aeabi_uidivmod(std::uint32_t dividend, std::uint32_t divisor);
std::int64_t __aeabi_idivmod(std::int32_t dividend, std::int32_t divisor);
std::uint64_t __aeabi_uidiv(std::uint32_t dividend, std::uint32_t divisor);
}

namespace {

TEST(Division, UnsignedMatchesTheHost) {
  const std::uint32_t values[] = {0u, 1u, 2u, 3u, 7u, 10u, 256u, 1000u, 65535u, 65536u, 48'000'000u,
                                  0x7FFF'FFFFu, 0x8000'0000u, 0x8000'0001u, 0xFFFF'FFFEu, 0xFFFF'FFFFu};
  for (std::uint32_t n : values) {
    for (std::uint32_t d : values) {
      // The host's own n / 0 is undefined, so a zero divisor has a test of its own with the
      // expected values written out.
      if (d == 0) continue;
      const std::uint64_t qr = __aeabi_uidivmod(n, d);
      EXPECT_EQ(static_cast<std::uint32_t>(qr), n / d) << n << " / " << d;
      EXPECT_EQ(static_cast<std::uint32_t>(qr >> 32), n % d) << n << " % " << d;
      EXPECT_EQ(static_cast<std::uint32_t>(__aeabi_uidiv(n, d)), n / d) << n << " / " << d;
    }
  }
}

// The routine takes one step per quotient bit, so each divisor is tried at every shift, with
// dividends just below, at and just above its multiple there.
TEST(Division, UnsignedAtEveryQuotientLength) {
  const std::uint32_t divisors[] = {1u, 3u, 10u, 255u, 2'560u, 38'400u, 2'560'000u, 0x8000'0000u, 0xFFFF'FFFFu};
  for (std::uint32_t d : divisors) {
    // Stops once the shift would push a set bit out of the top: 3 goes up to shift 30, 0x80000000
    // only to 0. The bound of 32 keeps the shift itself defined when d is 1.
    for (int shift = 0; shift < 32 && (d << shift) >> shift == d; ++shift) {
      // Adding 0xFFFFFFFF subtracts 1 modulo 2^32. For d = 10 at shift 3 the dividends are 79, 80
      // and 81, with quotients 7, 8 and 8.
      for (std::uint32_t delta : {0xFFFF'FFFFu, 0u, 1u}) {
        const std::uint32_t n = (d << shift) + delta;
        const std::uint64_t qr = __aeabi_uidivmod(n, d);
        EXPECT_EQ(static_cast<std::uint32_t>(qr), n / d) << n << " / " << d;
        EXPECT_EQ(static_cast<std::uint32_t>(qr >> 32), n % d) << n << " % " << d;
      }
    }
  }
}

TEST(Division, ZeroDivisorGivesAllOnesAndTheDividend) {
  for (std::uint32_t n : {0u, 1u, 48'000'000u, 0xFFFF'FFFFu}) {
    const std::uint64_t qr = __aeabi_uidivmod(n, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(qr), 0xFFFF'FFFFu) << n;
    EXPECT_EQ(static_cast<std::uint32_t>(qr >> 32), n) << n;
  }
}

TEST(Division, SignedTruncatesTowardZero) {
  const std::int32_t values[] = {0, 1, -1, 2, -2, 7, -7, 256, -256, 48'000'000, INT_MAX, INT_MIN + 1, INT_MIN};
  for (std::int32_t n : values) {
    for (std::int32_t d : values) {
      // INT_MIN / -1 would be 2^31, which does not fit, so the host cannot supply an expected
      // value.
      if (d == 0 || (n == INT_MIN && d == -1)) continue;
      const std::uint64_t qr = static_cast<std::uint64_t>(__aeabi_idivmod(n, d));
      EXPECT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(qr)), n / d) << n << " / " << d;
      // The remainder takes the dividend's sign: -7 / 2 gives -3 and -1, 7 / -2 gives -3 and 1.
      EXPECT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(qr >> 32)), n % d) << n << " % " << d;
    }
  }
}

// The retune arithmetic of the firmware: 48 MHz / (256 * f), for every 16-bit frequency.
TEST(Division, SamplePeriods) {
  const struct {
    // Fractions are dropped: 440 Hz gives 48,000,000 / 112,640 = 426.1, hence 426.
    std::uint32_t hz, ticks;
  } cases[] = {{10, 18750}, {150, 1250}, {440, 426}, {1000, 187}, {2000, 93}, {10000, 18}};
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(__aeabi_uidivmod(48'000'000, c.hz * 256)), c.ticks) << c.hz << " Hz";
  }
  for (std::uint32_t hz = 1; hz <= 0xFFFF; ++hz) {
    const std::uint64_t qr = __aeabi_uidivmod(48'000'000, hz * 256);
    // ASSERT ends the test at the first mismatch, where EXPECT could report thousands.
    ASSERT_EQ(static_cast<std::uint32_t>(qr), 48'000'000 / (hz * 256)) << hz << " Hz";
    ASSERT_EQ(static_cast<std::uint32_t>(qr >> 32), 48'000'000 % (hz * 256)) << hz << " Hz";
  }
}

}  // namespace
