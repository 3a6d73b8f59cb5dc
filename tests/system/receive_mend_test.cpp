// The receive path clears overrun, framing and noise flags whenever it sees them; the
// USART, like the chip's, delivers nothing more while ORE stays set. The same sources
// built without that clearing show what it prevents: after the first overrun the
// console is deaf for good.
#include <gtest/gtest.h>

#include <filesystem>

#include "bench.h"

namespace sinuvo_system {
namespace {

struct Image {
  const char* name;
  const char* path;
  bool answers_after_overrun;
};
void PrintTo(const Image& p, std::ostream* os) { *os << p.name; }

class ReceiveMend : public testing::TestWithParam<Image> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(GetParam().path)) GTEST_SKIP() << "no image at " << GetParam().path;
    bench_ = std::make_unique<Bench>(sim::BoardOptions{}, GetParam().path);
  }
  Bench& b() { return *bench_; }
  std::unique_ptr<Bench> bench_;
};

// Idle: `r` is read, the beep reads nothing, the second `r` waits in RDR and the third
// overruns. Manual mode then ignores the waiting `r`, and `+` is the test.
TEST_P(ReceiveMend, OverrunWhileIdleThenAKeyInManualMode) {
  b().boot();
  b().send("rrr");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().run_for(milliseconds(600));
  b().mark = b().sent();
  b().send("+");
  EXPECT_EQ(b().expect(readout(1, 160), milliseconds(600)), GetParam().answers_after_overrun);
  EXPECT_EQ(b().board.halt(), sim::Halt::Running);
}

// Manual mode: of `+++` the first is read, the second waits and the third overruns.
TEST_P(ReceiveMend, OverrunInManualModeThenAnotherKey) {
  b().boot();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().send("+++");
  ASSERT_TRUE(b().expect_next(readout(1, 160), milliseconds(20)));
  ASSERT_TRUE(b().expect_next(readout(1, 170), milliseconds(20)));
  b().run_for(milliseconds(600));
  b().mark = b().sent();
  b().send("+");
  EXPECT_EQ(b().expect(readout(1, 180), milliseconds(600)), GetParam().answers_after_overrun);
  b().mark = b().sent();
  b().send("e");
  EXPECT_EQ(b().expect(std::string(kStop), milliseconds(1200)), GetParam().answers_after_overrun);
}

#ifndef SINUVO_KEEP_RX_ERRORS_ELF
#define SINUVO_KEEP_RX_ERRORS_ELF ""
#endif

INSTANTIATE_TEST_SUITE_P(Images, ReceiveMend,
                         testing::Values(Image{"shipped", SINUVO_FIRMWARE_ELF, true},
                                         Image{"without_clearing", SINUVO_KEEP_RX_ERRORS_ELF, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sinuvo_system
