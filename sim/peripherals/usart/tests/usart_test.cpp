/*
 * Drives the USART model from both ends, through its registers and through bytes sent by the host,
 * and checks status flags, received and transmitted bytes and TX pin edges against exact simulated
 * times. The fixture holds the harness with its clock, the model, and a list that collects
 * transmitted bytes with their times. A typical test enables the port, notes the current time,
 * writes data or queues host frames, then advances the clock and compares. Many checks come in
 * pairs, one tick before an event and exactly on it, so a model that is early or late by one tick
 * fails.
 */
#include "peripherals/usart/usart.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "testing/model_harness.h"

namespace sim {
namespace {

using testing::read32;
using testing::write32;
using Kind = Diagnostic::Kind;

constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, CR3 = 0x08, BRR = 0x0c, RQR = 0x18, ISR = 0x1c;
constexpr std::uint32_t ICR = 0x20, RDR = 0x24, TDR = 0x28;
constexpr std::uint32_t UE = 1u << 0, RE = 1u << 2, TE = 1u << 3, RXNEIE = 1u << 5;
// ISR flags. The tests also write FE, NF, ORE and IDLE to ICR, where the same bit positions clear
// them.
constexpr std::uint32_t FE = 1u << 1, NF = 1u << 2, ORE = 1u << 3, IDLE = 1u << 4, RXNE = 1u << 5, TC = 1u << 6;
constexpr std::uint32_t TXE = 1u << 7, BUSY = 1u << 16, TEACK = 1u << 21, REACK = 1u << 22;
// A CR3 bit, handed to enable() by the overrun test that needs it.
constexpr std::uint32_t OVRDIS = 1u << 12;

// 112412 baud from 48 MHz: a bit is 427 bus clocks, a frame 4270.
constexpr Time kBit = 427 * kCycle48MHz;
// One start bit, eight data bits and one stop bit, without parity.
constexpr Time kFrame = 10 * kBit;

struct UsartTest : ::testing::Test {
  testing::ModelHarness h;
  // Built from h.context, so h has to stay declared above it: members are constructed in order and
  // destroyed in reverse.
  Usart usart{h.context};
  std::vector<std::pair<Time, std::uint8_t>> sent;

  UsartTest() {
    // kBit and kFrame assume this bus clock; with another cycle, 427 in BRR would no longer give
    // them.
    h.clock.cycle = kCycle48MHz;
    usart.on_transmit([this](Time t, std::uint8_t b) { sent.push_back({t, b}); });
  }
  // The console set-up, then the idle frame that TE sends is over.
  void enable(std::uint32_t cr3 = 0) {
    // BRR comes before UE, because a write while UE is set is refused and reported, as
    // GuestErrorsAndUnmodelledFeatures checks.
    write32(usart, BRR, 427);
    write32(usart, CR3, cr3);
    write32(usart, CR1, UE | TE | RE);
    // Without this wait the first byte of a test would queue behind the idle frame and every time
    // measured from its write would be a frame late.
    h.advance(kFrame);
  }
};

TEST_F(UsartTest, ResetValues) {
  for (std::uint32_t offset : {CR1, CR2, CR3, BRR, 0x10u, 0x14u, RQR, ICR, RDR, TDR})
    EXPECT_EQ(read32(usart, offset), 0u) << offset;
  // The transmitter starts out empty, so ISR is the one register here that does not reset to zero.
  EXPECT_EQ(read32(usart, ISR), TXE | TC);
}

TEST_F(UsartTest, EnableAcknowledgements) {
  write32(usart, BRR, 427);
  EXPECT_EQ(usart.bit_time(), kBit);
  // TEACK and REACK follow TE and RE while UE is set, through word and byte writes of CR1,
  // a reset, and a fault that holds TEACK low.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::uint32_t acks;
  };
  // The steps run in order on one model, each starting from what the one before left. "UE off"
  // keeps TE and RE set to show that they acknowledge nothing by themselves.
  const std::vector<Step> steps{
      {"UE TE", [&] { write32(usart, CR1, UE | TE); }, TEACK},
      {"UE TE RE", [&] { write32(usart, CR1, UE | TE | RE); }, TEACK | REACK},
      {"UE off", [&] { write32(usart, CR1, TE | RE); }, 0},
      {"UE RE", [&] { write32(usart, CR1, UE | RE); }, REACK},
      {"byte write UE TE", [&] { usart.write(CR1, 1, UE | TE); }, TEACK},
      {"reset", [&] { usart.reset(); }, 0},
      {"UE TE RE again", [&] { write32(usart, CR1, UE | TE | RE); }, TEACK | REACK},
      {"TEACK held low", [&] { usart.inject_teack_stuck(); }, REACK},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(read32(usart, ISR) & (TEACK | REACK), step.acks) << step.what;
    std::uint32_t peeked = 0;
    ASSERT_TRUE(usart.peek(ISR, 4, peeked)) << step.what;
    // peek must report the same acknowledgements as the real read just above.
    EXPECT_EQ(peeked & (TEACK | REACK), step.acks) << step.what;
  }
}

TEST_F(UsartTest, TransmitFrameTimingAndFlags) {
  enable();
  const Time t0 = h.clock.now;
  write32(usart, TDR, 'A');
  EXPECT_EQ(read32(usart, ISR) & (TXE | TC), TXE);  // straight into the shift register
  write32(usart, TDR, 'B');
  // 'A' occupies the shift register and 'B' the data register, so there is neither room for a byte
  // nor a finished transmission.
  EXPECT_EQ(read32(usart, ISR) & (TXE | TC), 0u);
  // The callback is due when the stop bit ends, not when the byte is loaded, so one tick earlier
  // nothing has been sent.
  h.advance_to(t0 + kFrame - 1);
  EXPECT_TRUE(sent.empty());
  h.advance_to(t0 + kFrame);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_pair(t0 + kFrame, std::uint8_t{'A'}));
  EXPECT_EQ(read32(usart, ISR) & (TXE | TC), TXE);  // 'B' moved on, still shifting
  h.advance_to(t0 + 2 * kFrame - 1);
  // TC waits for the last queued byte: the end of 'A' alone did not raise it.
  EXPECT_FALSE(read32(usart, ISR) & TC);
  h.advance_to(t0 + 2 * kFrame);
  EXPECT_EQ(read32(usart, ISR) & (TXE | TC), TXE | TC);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], std::make_pair(t0 + 2 * kFrame, std::uint8_t{'B'}));
  EXPECT_EQ(kFrame, 4270 * kCycle48MHz);
}

TEST_F(UsartTest, FirstByteFollowsTheIdleFrame) {
  // enable() is left out on purpose, since it would wait until the idle frame is over.
  write32(usart, BRR, 427);
  write32(usart, CR1, UE | TE);
  const Time t0 = h.clock.now;
  write32(usart, TDR, 'x');
  // The idle frame still holds the shifter, so 'x' stays in the data register.
  EXPECT_FALSE(read32(usart, ISR) & TXE);
  h.advance(3 * kFrame);
  ASSERT_EQ(sent.size(), 1u);
  // The idle frame runs to t0 + kFrame and the frame of 'x' fills the next one, hence two frames.
  EXPECT_EQ(sent[0].first, t0 + 2 * kFrame);
}

TEST_F(UsartTest, TxPinDrawsTheFrameOfU) {
  enable();
  const Time t0 = h.clock.now;
  write32(usart, TDR, 'U');  // 0x55: start 0, data 1 0 1 0 1 0 1 0, stop 1
  h.advance(2 * kFrame);
  std::vector<std::pair<Time, bool>> edges;
  usart.tx_pin().edges_between(0, h.clock.now, [&](Time t, bool l) { edges.push_back({t, l}); });
  // Every bit of this frame differs from its neighbour, so there is one edge per bit: the first
  // falls at t0 and the tenth rises into the stop bit at t0 + 9 * kBit.
  ASSERT_EQ(edges.size(), 10u);
  for (unsigned i = 0; i < 10; ++i) {
    EXPECT_EQ(edges[i].first, t0 + i * kBit) << i;
    EXPECT_EQ(edges[i].second, i % 2 == 1) << i;
  }
  EXPECT_TRUE(usart.tx_pin().level_at(t0 - 1));
  EXPECT_FALSE(usart.tx_pin().level_at(t0 + kBit / 2));
  EXPECT_TRUE(usart.tx_pin().level_at(t0 + kBit + kBit / 2));
  EXPECT_TRUE(usart.tx_pin().level_at(t0 + kFrame));
  // Windows split anywhere give the same edges.
  std::vector<std::pair<Time, bool>> split;
  // Five ticks into the fourth bit, so the edges divide four and six between the two windows.
  const Time cut = t0 + 3 * kBit + 5;
  usart.tx_pin().edges_between(0, cut, [&](Time t, bool l) { split.push_back({t, l}); });
  usart.tx_pin().edges_between(cut, h.clock.now, [&](Time t, bool l) { split.push_back({t, l}); });
  EXPECT_EQ(split, edges);
}

TEST_F(UsartTest, PinHistoryIsKeptFromWhereThePortNeedsIt) {
  enable();
  const Time t0 = h.clock.now;
  // A zero byte holds the line low for nine bits and high for the stop bit, which makes just two
  // edges per frame.
  for (std::uint8_t b : {0x00, 0x00, 0x00}) {
    write32(usart, TDR, b);
    h.advance(kFrame);
  }
  auto& history = usart.tx_pin_history();
  history.history_needed_from(t0 + kFrame + 1);  // the first frame is forgotten
  // This instant lies in the first frame, where the line was low; a high level shows that the
  // frame is gone.
  EXPECT_TRUE(usart.tx_pin().level_at(t0 + kBit));
  EXPECT_FALSE(usart.tx_pin().level_at(t0 + kFrame + kBit));
  std::vector<std::pair<Time, bool>> edges;
  usart.tx_pin().edges_between(t0 + kFrame + 1, h.clock.now, [&](Time t, bool l) { edges.push_back({t, l}); });
  // The window opens one tick after the second frame's falling edge, so that edge is not counted.
  ASSERT_EQ(edges.size(), 3u);  // the second frame's stop bit, then the whole third frame
  EXPECT_EQ(edges[0], std::make_pair(t0 + kFrame + 9 * kBit, true));
  history.history_needed_from(kNever);  // nobody watches: only the last frame stays
  // The third frame still reads low, while the second, low a few lines above, now reads as an idle
  // line.
  EXPECT_FALSE(usart.tx_pin().level_at(t0 + 2 * kFrame + kBit));
  EXPECT_TRUE(usart.tx_pin().level_at(t0 + kFrame + kBit));
}

TEST_F(UsartTest, DisablingCutsTheFrameAndResetsFlags) {
  enable();
  const Time t0 = h.clock.now;
  write32(usart, TDR, 0x00);
  write32(usart, TDR, 0x01);
  // Three bits into a zero byte the line is low, so the cut itself must show up as an edge.
  h.advance(3 * kBit);
  write32(usart, CR1, 0);
  EXPECT_EQ(read32(usart, ISR), TXE | TC);
  h.advance(3 * kFrame);
  // Neither the frame cut short nor the byte waiting behind it is ever delivered, even with time
  // for both.
  EXPECT_TRUE(sent.empty());
  std::vector<std::pair<Time, bool>> edges;
  usart.tx_pin().edges_between(0, h.clock.now, [&](Time t, bool l) { edges.push_back({t, l}); });
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0], std::make_pair(t0, false));
  // The line returns to high at the moment of disabling, not at the stop bit the frame would have
  // had.
  EXPECT_EQ(edges[1], std::make_pair(t0 + 3 * kBit, true));
}

TEST_F(UsartTest, ReceivedByteAppearsAtTheStopBitSample) {
  enable();
  const Time start = h.clock.now + 100;
  usart.host_send('r', start);
  EXPECT_EQ(usart.host_line_free_at(), start + kFrame);
  h.advance_to(start);
  EXPECT_TRUE(read32(usart, ISR) & BUSY);
  // The stop bit is the tenth, and its middle is 9.5 bits after the start edge. Multiplying by 19
  // before halving keeps the half bit in integer arithmetic.
  h.advance_to(start + kBit * 19 / 2 - 1);
  EXPECT_FALSE(read32(usart, ISR) & RXNE);
  h.advance_to(start + kBit * 19 / 2);
  // BUSY drops at the same instant as RXNE rises, half a bit before the line is free for the next
  // frame.
  EXPECT_EQ(read32(usart, ISR) & (RXNE | BUSY), RXNE);
  // Peeking the status gives what reading it gives; the data register, whose read takes
  // the byte, is not peeked.
  std::uint32_t peeked = 0;
  EXPECT_TRUE(usart.peek(ISR, 4, peeked));
  EXPECT_EQ(peeked, read32(usart, ISR));
  EXPECT_FALSE(usart.peek(RDR, 4, peeked));
  // Taking the byte is a read with an effect (a polling loop that does it is not idle);
  // reading an empty data register, or the status, is not.
  h.clock.read_side_effect = false;
  EXPECT_EQ(read32(usart, RDR), 'r');
  EXPECT_TRUE(h.clock.read_side_effect);
  h.clock.read_side_effect = false;
  EXPECT_FALSE(read32(usart, ISR) & RXNE);
  // The register keeps its last value after the byte is taken; only RXNE tells whether it is new.
  EXPECT_EQ(read32(usart, RDR), 'r');
  EXPECT_FALSE(h.clock.read_side_effect);
  // The line stays high a whole frame after the stop bit: idle.
  h.advance_to(start + 2 * kFrame - 1);
  EXPECT_FALSE(read32(usart, ISR) & IDLE);
  // The frame ends at start + kFrame, and one more full frame of high line brings IDLE at start +
  // 2 * kFrame.
  h.advance_to(start + 2 * kFrame);
  EXPECT_TRUE(read32(usart, ISR) & IDLE);
  write32(usart, ICR, IDLE);
  EXPECT_FALSE(read32(usart, ISR) & IDLE);
}

TEST_F(UsartTest, OverrunKeepsTheFirstByteAndDeafensTheReceiverUntilOrecf) {
  enable();
  const Time start = h.clock.now;
  usart.host_send('1', start);
  // host_line_free_at() places the second frame directly behind the first, with no gap.
  usart.host_send('2', usart.host_line_free_at());
  EXPECT_EQ(usart.host_line_free_at(), start + 2 * kFrame);
  h.advance_to(start + 2 * kFrame);
  EXPECT_EQ(read32(usart, ISR) & (RXNE | ORE), RXNE | ORE);
  EXPECT_EQ(read32(usart, RDR), '1');
  // Reading the data clears RXNE only; ORE needs its own write to ICR.
  EXPECT_EQ(read32(usart, ISR) & (RXNE | ORE), ORE);
  // Deaf while ORE stays: a plain byte, a framing error and a break leave no trace.
  usart.host_send('3', h.clock.now);
  usart.host_send_framing_error('4', usart.host_line_free_at());
  usart.host_send_noisy('5', usart.host_line_free_at());
  usart.host_send_break(usart.host_line_free_at());
  h.advance(4 * kFrame);
  EXPECT_EQ(read32(usart, ISR) & (RXNE | ORE | FE | NF), ORE);
  // Still the byte read before, so none of the four frames reached the data register.
  EXPECT_EQ(read32(usart, RDR), '1');
  write32(usart, ICR, ORE);
  EXPECT_FALSE(read32(usart, ISR) & ORE);
  usart.host_send('6', h.clock.now);
  h.advance(kFrame);
  EXPECT_EQ(read32(usart, ISR) & (RXNE | ORE), RXNE);
  EXPECT_EQ(read32(usart, RDR), '6');
}

TEST_F(UsartTest, OverrunDisabledOverwritesAndKeepsListening) {
  enable(OVRDIS);
  usart.host_send('1', h.clock.now);
  usart.host_send('2', usart.host_line_free_at());
  h.advance(2 * kFrame);
  EXPECT_EQ(read32(usart, ISR) & (RXNE | ORE), RXNE);
  // With OVRDIS the newer byte replaces the unread one and ORE stays clear, the reverse of the
  // test above.
  EXPECT_EQ(read32(usart, RDR), '2');
  usart.host_send('3', h.clock.now);
  h.advance(kFrame);
  EXPECT_EQ(read32(usart, RDR), '3');
}

TEST_F(UsartTest, FramingErrorsNoiseAndBreaksDeliverTheByte) {
  enable();
  const struct {
    const char* what;
    // Null selects host_send_break, which takes only a time and so does not fit this pointer type.
    void (Usart::*send)(std::uint8_t, Time);
    std::uint8_t byte, expected;
    std::uint32_t flag;  // raised together with RXNE: the byte is still delivered
  } cases[] = {{"framing error", &Usart::host_send_framing_error, 'q', 'q', FE},
               {"noise", &Usart::host_send_noisy, 'n', 'n', NF},
               {"break", nullptr, 0, 0, FE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.send)
      (usart.*c.send)(c.byte, h.clock.now);
    else
      usart.host_send_break(h.clock.now);
    h.advance(kFrame);
    EXPECT_EQ(read32(usart, ISR) & (RXNE | FE | NF | ORE), RXNE | c.flag);
    EXPECT_EQ(read32(usart, RDR), c.expected);
    // The flag is cleared and the byte already read, so the next case starts clean and cannot
    // overrun.
    write32(usart, ICR, c.flag);
    EXPECT_EQ(read32(usart, ISR) & (RXNE | FE | NF), 0u);
  }
}

TEST_F(UsartTest, ReceiverOffLosesFrames) {
  write32(usart, BRR, 427);
  write32(usart, CR1, UE | TE);
  usart.host_send('z', h.clock.now);
  // Long enough for the frame to have ended, so RXNE would be set if the receiver had listened.
  h.advance(2 * kFrame);
  EXPECT_FALSE(read32(usart, ISR) & (RXNE | BUSY));
}

TEST_F(UsartTest, ReceiveInterruptCoversOverrun) {
  enable();
  write32(usart, CR1, UE | TE | RE | RXNEIE);
  usart.host_send('1', h.clock.now);
  usart.host_send('2', usart.host_line_free_at());
  h.advance(kFrame);
  // One frame in, RXNE alone holds the interrupt line; the second frame then adds ORE.
  EXPECT_TRUE(h.irq.level(Usart::kIrq));
  h.advance(kFrame);
  (void)read32(usart, RDR);
  EXPECT_TRUE(h.irq.level(Usart::kIrq));  // ORE still set
  write32(usart, ICR, ORE);
  EXPECT_FALSE(h.irq.level(Usart::kIrq));
}

TEST_F(UsartTest, RequestsFlushData) {
  enable();
  usart.host_send('1', h.clock.now);
  h.advance(kFrame);
  write32(usart, RQR, 1u << 3);  // RXFRQ
  // The flush drops the byte without a read of RDR.
  EXPECT_FALSE(read32(usart, ISR) & RXNE);
}

TEST_F(UsartTest, GuestErrorsAndUnmodelledFeatures) {
  enable();
  write32(usart, BRR, 100);
  // The refused write leaves the old divider in place.
  EXPECT_EQ(read32(usart, BRR), 427u);
  EXPECT_TRUE(h.reported(Kind::GuestError, "BRR written while UE=1"));
  write32(usart, CR2, 2u << 12);  // two stop bits
  // 2u << 12 is 0x2000, the bit the message names.
  EXPECT_TRUE(h.reported(Kind::Unmodelled, "CR2 bits 0x00002000"));
  h.clocks.set_all_gates(false);
  // TXE and TC would read as set here, so zero shows that the gated register does not answer.
  EXPECT_EQ(read32(usart, ISR), 0u);
  EXPECT_TRUE(h.reported(Kind::GuestError, "peripheral clock off"));
}

}  // namespace
}  // namespace sim
