// Virtual seconds per wall second of the two sine streams at 10 kHz (a DMA request every
// 18 bus clocks on each channel), with the DMA interrupts acknowledged as the firmware's
// handlers do, with and without someone watching the carrier pins.
#include <benchmark/benchmark.h>

#include <chrono>

#include "testing/stream_rig.h"

namespace {

using namespace sim;
using namespace sim::testing;

// Adds one per edge and looks at nothing in it, so the watched run measures the delivery of edges,
// not work done on them.
class Counter final : public PinObserver {
 public:
  void on_edge(const PinEdge&) override { ++edges; }
  std::uint64_t edges = 0;
};

void run_streams(benchmark::State& state, bool watch) {
  Rig rig;
  rig.setup_sample_timer(kTim2, 1);
  rig.setup_sample_timer(kTim1, 1);
  rig.setup_carrier(kTim3);
  rig.setup_carrier(kTim14);
  rig.route_carrier_pins();
  rig.start_stream(kTim1, 2, kTim3.base + reg::CCR1);
  rig.start_stream(kTim2, 5, kTim14.base + reg::CCR1);
  rig.setup_sample_timer(kTim1, 18);
  rig.setup_sample_timer(kTim2, 18);
  rig.carrier(kTim3, true);
  rig.carrier(kTim14, true);
  Counter counter;
  if (watch) {
    rig.gpio.watch(6);
    rig.gpio.watch(7);
  }
  const Time slice = milliseconds(10);
  Time virtual_total = 0;
  double wall_total = 0;
  for (auto _ : state) {
    const auto w0 = std::chrono::steady_clock::now();
    // Each slice starts where the last one ended, since the rig is set up once and its clock runs
    // on across iterations.
    const Time end = rig.clock.now + slice;
    while (rig.clock.now < end) {
      // Steps from event to event; the min keeps the last step from passing the slice's end when
      // the next event lies beyond it.
      rig.advance_to(std::min(end, rig.scheduler.next_time()));
      for (int irq : {10, 11}) {
        if (!rig.irqs.level(irq)) continue;
        // Each DMA channel has four flag bits from bit 4 * (channel - 1): channel 2 gives 0xF0,
        // channel 5 gives 0xF0000. Only flags just read as set are written back to be cleared.
        const std::uint32_t isr = rig.rd(Dma::kBase + reg::ISR);
        rig.wr(Dma::kBase + reg::IFCR, isr & (irq == 10 ? 0xF0u : 0xF0000u));
      }
    }
    // Flushed before the second clock reading, so the cost of handing over the edges counts as
    // wall time.
    if (watch) rig.gpio.flush_edges(rig.clock.now, counter);
    wall_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    virtual_total += slice;
  }
  // Divides by the loop's own wall_total: 100 slices of 10 ms in 0.5 s of wall time give 2.
  state.counters["virtual_s_per_wall_s"] = to_seconds(virtual_total) / wall_total;
  state.counters["dma_transfers_per_wall_s"] =
      static_cast<double>(rig.dma.transfers(2) + rig.dma.transfers(5)) / wall_total;
  if (watch) state.counters["edges_per_wall_s"] = static_cast<double>(counter.edges) / wall_total;
}

void BM_StreamsAt10kHzNoObserver(benchmark::State& state) { run_streams(state, false); }
void BM_StreamsAt10kHzPinsWatched(benchmark::State& state) { run_streams(state, true); }

BENCHMARK(BM_StreamsAt10kHzNoObserver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamsAt10kHzPinsWatched)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
