#include "vcd_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace sim::observe {

namespace {
// Identifier codes and names of the three watched pins, in slot order.
constexpr char kCodes[3] = {'!', '"', '#'};
constexpr const char* kNames[3] = {"PA2_TX", "PA6_CH1", "PA7_CH2"};
}  // namespace

std::uint64_t VcdWriter::picoseconds(Time t) {
  // 1 tick = 1e12 / 336e6 ps = 62500 / 21 ps; split so the product cannot overflow.
  const std::uint64_t whole = t / 21, rest = t % 21;
  return whole * 62500 + (rest * 62500 + 10) / 21;
}

int VcdWriter::slot(std::uint8_t pin) {
  switch (pin) {
    case 2: return 0;
    case 6: return 1;
    case 7: return 2;
    default: return -1;
  }
}

VcdWriter::VcdWriter(const std::string& path)
    : chunk_{std::make_unique_for_overwrite<char[]>(kBuffer)},
      buffer_(chunk_.bytes.get()),
      output_(std::make_unique<files::OutputFile>("--vcd " + path, path)),
      file_(output_->stream()) {
  std::fputs("$version sinuvo-sim $end\n"
             "$comment one board tick is 1/336 MHz; times are ticks * 62500 / 21 rounded "
             "to the nearest ps $end\n"
             "$timescale 1ps $end\n"
             "$scope module board $end\n",
             file_);
  for (int i = 0; i < 3; ++i) std::fprintf(file_, "$var wire 1 %c %s $end\n", kCodes[i], kNames[i]);
  std::fputs("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n", file_);
  for (int i = 0; i < 3; ++i) std::fprintf(file_, "0%c\n", kCodes[i]);
  std::fputs("$end\n", file_);
  time_written_ = true;
}

// Not finished: the file is dropped, the old one stays (unless begun already).
VcdWriter::~VcdWriter() {
  try {
    if (finishing_.valid()) finishing_.get();
  } catch (const std::runtime_error&) {  // nobody asked: the file was not finished
  }
  stop_worker();
  stop_lines();
}

// The worker takes every batch handed over before it stops.
void VcdWriter::stop_worker() { worker_.reset(); }

void VcdWriter::hand_over() {
  if (batch_.empty()) return;
  // A few batches ahead at most: memory stays bounded when the edges come faster.
  if (!worker_) worker_ = std::make_unique<BatchWorker<Batch>>([this](const Batch& batch) { write(batch); }, 8);
  worker_->hand_over(batch_);
  if (batch_.pins[1].capacity() == 0)  // a first batch of each storage: it grows no more
    for (auto& p : batch_.pins) p.reserve(kBatch);
}

void VcdWriter::flush() {
  if (used_ == 0) return;
  if (!lines_)
    lines_ = std::make_unique<BatchWorker<Chunk>>(
        [this](const Chunk& chunk) { std::fwrite(chunk.bytes.get(), 1, chunk.used, file_); }, 8);
  chunk_.used = used_;
  lines_->hand_over(chunk_);  // gives back a piece written already, or none yet
  if (!chunk_.bytes) chunk_.bytes = std::make_unique_for_overwrite<char[]>(kBuffer);
  buffer_ = chunk_.bytes.get();
  used_ = 0;
}

// Every piece handed over is written before it returns.
void VcdWriter::stop_lines() { lines_.reset(); }

namespace {
// The eight decimal digits of x < 1e8 (with leading zeros) at `out`, computed in the
// lanes of one 64-bit word: halves of four digits, quarters of two, bytes of one.
[[gnu::always_inline]] inline void eight_digits(char* out, std::uint32_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v = (x / 10000) | (std::uint64_t{x % 10000} << 32);
    const std::uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007F0000007Full;  // each lane / 100
    v = hundreds | ((v - hundreds * 100) << 16);
    const std::uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000Full;  // each lane / 10
    v = (tens | ((v - tens * 10) << 8)) | 0x3030303030303030ull;
    std::memcpy(out, &v, 8);
  } else {
    for (int i = 7; i >= 0; --i, x /= 10) out[i] = static_cast<char>('0' + x % 10);
  }
}
}  // namespace

[[gnu::always_inline]] inline char* VcdWriter::write_decimal(char* out, std::uint64_t value) {
  constexpr std::uint64_t kLow = 100'000'000;
  if (value < kLow) return std::to_chars(out, out + 20, value).ptr;
  // Neighbouring times share their leading digits (1e8 ps is 100 us): those are
  // formatted once.
  const std::uint64_t high = value / kLow;
  if (high != high_value_) {
    high_value_ = high;
    high_length_ = static_cast<std::size_t>(std::to_chars(high_digits_, high_digits_ + sizeof high_digits_, high).ptr -
                                            high_digits_);
  }
  std::memcpy(out, high_digits_, sizeof high_digits_);  // whole: one move, the tail overwritten below
  out += high_length_;
  eight_digits(out, static_cast<std::uint32_t>(value - high * kLow));
  return out + 8;
}

[[gnu::always_inline]] inline char* VcdWriter::write_time(char* out, Time t) {
  *out++ = '#';
  out = write_decimal(out, picoseconds(t));
  *out++ = '\n';
  return out;
}

void VcdWriter::on_edges(std::span<const PinEdge> edges) {
  if (!taking_) return;
  batch_.edges.insert(batch_.edges.end(), edges.begin(), edges.end());
  if (batch_.edges.size() >= kBatch) hand_over();
}

void VcdWriter::pin_edges(std::span<const PinEdge> edges) {
  if (!taking_) return;
  for (const PinEdge& e : edges) {
    const int s = slot(e.pin);
    if (s >= 0) batch_.pins[static_cast<std::size_t>(s)].push_back({e.time, 0, 0, e.level});
  }
}

void VcdWriter::pin_periods(std::uint8_t pin, const PinPeriods& run) {
  const int s = slot(pin);
  if (!taking_ || s < 0 || run.count == 0) return;
  batch_.pins[static_cast<std::size_t>(s)].push_back(run);
}

void VcdWriter::pin_period_runs(std::uint8_t pin, std::span<const PinPeriods> runs) {
  const int s = slot(pin);
  if (!taking_ || s < 0) return;
  auto& items = batch_.pins[static_cast<std::size_t>(s)];
  if (std::none_of(runs.begin(), runs.end(), [](const PinPeriods& run) { return run.count == 0; })) {
    items.insert(items.end(), runs.begin(), runs.end());  // as they are: one copy
    return;
  }
  for (const PinPeriods& run : runs)
    if (run.count > 0) items.push_back(run);
}

void VcdWriter::end_window() {
  if (taking_ && batch_.size() >= kBatch) hand_over();
}

void VcdWriter::write(const Batch& batch) {
  write_edges(batch.edges);
  write_pins(batch.pins);
}

void VcdWriter::write_edges(std::span<const PinEdge> edges) {
  // The state in locals: the compiler must assume a store of a character changes any
  // member, and would load them all again after each.
  char* out = buffer_ + used_;
  Time last = last_time_;
  bool written = time_written_;
  bool levels[3] = {levels_[0], levels_[1], levels_[2]};
  std::uint64_t edges_written = edges_;
  for (const PinEdge& edge : edges) {
    const int s = slot(edge.pin);
    if (s < 0 || levels[s] == edge.level) continue;
    if (edge.time < last) continue;  // never rewind: viewers reject a time going back
    if (out + kLongestLines > buffer_ + kBuffer) {
      used_ = static_cast<std::size_t>(out - buffer_);
      flush();
      out = buffer_;
    }
    if (!written || edge.time != last) {
      out = write_time(out, edge.time);
      last = edge.time;
      written = true;
    }
    out[0] = edge.level ? '1' : '0';
    out[1] = kCodes[s];
    out[2] = '\n';
    out += 3;
    levels[s] = edge.level;
    ++edges_written;
  }
  used_ = static_cast<std::size_t>(out - buffer_);
  last_time_ = last;
  time_written_ = written;
  for (int i = 0; i < 3; ++i) levels_[i] = levels[i];
  edges_ = edges_written;
}

void VcdWriter::write_pins(const std::array<std::vector<Item>, 3>& pins) {
  // Each pin's next edge, and where it stands among the pin's items: in a run of pulses,
  // period k rises at `rise` (`rise_ps`, `fall_ps`: its rise and fall in picoseconds),
  // its fall next when `fall`. A period of a whole number of 1/16 MHz steps (21 ticks)
  // is a whole number of picoseconds, `step` (else 0): times step by adding, and where
  // a run starts at the end of the pin's last, its start in picoseconds is known too.
  struct Cursor {
    const Item* at;
    const Item* end;
    int slot;
    Time time;
    bool level;
    bool in_run;
    bool fall;
    std::uint64_t k;
    Time rise;
    std::uint64_t rise_ps, fall_ps;
    std::uint64_t step;
    Time run_end;  // of the last run spelled out whole with whole periods, else kNever
    std::uint64_t run_end_ps;
  };
  // Starts `c` at the first edge from its item on, a run's edges dropped where the pin
  // has their level already (as a port does); false when the pin has no more.
  auto start = [this](Cursor& c) {
    bool& told = told_[c.slot];
    for (; c.at != c.end; ++c.at) {
      const Item& it = *c.at;
      const bool level = it.high > 0;
      if (it.count == 0 || it.high == 0 || it.high >= it.period) {  // an edge, or one level throughout
        if (it.count > 0 && level == told) continue;
        c.in_run = false, c.time = it.start, c.level = level, told = level;
        return true;
      }
      c.in_run = true, c.k = 0, c.rise = it.start;
      c.step = it.period % 21 == 0 ? it.period / 21 * 62500 : 0;
      c.rise_ps = c.run_end == it.start ? c.run_end_ps : picoseconds(it.start);
      c.fall_ps = picoseconds(it.start + it.high);
      c.run_end = kNever;
      c.fall = told;  // the first rise told already: its fall is next
      c.time = c.fall ? it.start + it.high : it.start, c.level = !c.fall;
      told = false;  // where a run of pulses leaves the pin
      return true;
    }
    return false;
  };
  std::array<Cursor, 3> live{};
  int n = 0;
  for (int s = 0; s < 3; ++s) {
    const auto& items = pins[static_cast<std::size_t>(s)];
    Cursor c{items.data(), items.data() + items.size(), s, 0, false, false, false, 0, 0, 0, 0, 0, kNever, 0};
    if (start(c)) live[static_cast<std::size_t>(n++)] = c;
  }
  char* out = buffer_ + used_;
  char* room_end = buffer_ + kBuffer - 2 * kLongestLines;  // room for one period's lines before it
  Time last = last_time_;
  bool written = time_written_;
  bool levels[3] = {levels_[0], levels_[1], levels_[2]};
  std::uint64_t edges_written = edges_;
  const auto make_room = [&] {
    if (out <= room_end) return;
    used_ = static_cast<std::size_t>(out - buffer_);
    flush();
    out = buffer_;
    room_end = buffer_ + kBuffer - 2 * kLongestLines;
  };
  // One change at `t` ticks, `ps` picoseconds; a repeat of the pin's level is none.
  auto change = [&](Time t, std::uint64_t ps, bool level, int s) {
    if (levels[s] == level || t < last) return;  // never rewind: viewers reject a time going back
    make_room();
    if (!written || t != last) {
      *out++ = '#';
      out = write_decimal(out, ps);
      *out++ = '\n';
      last = t;
      written = true;
    }
    out[0] = level ? '1' : '0';
    out[1] = kCodes[s];
    out[2] = '\n';
    out += 3;
    levels[s] = level;
    ++edges_written;
  };
  while (n > 0) {
    // The earliest edge, the lower pin first at equal times, and with it every edge of
    // its pin before the others' next ones.
    int best = 0;
    for (int i = 1; i < n; ++i)
      if (live[static_cast<std::size_t>(i)].time < live[static_cast<std::size_t>(best)].time) best = i;
    Time limit = kNever;
    for (int i = 0; i < n; ++i)
      if (i != best) limit = std::min(limit, live[static_cast<std::size_t>(i)].time + (i < best ? 0 : 1));
    Cursor& c = live[static_cast<std::size_t>(best)];
    const int s = c.slot;
    bool more = true;
    while (more && c.time < limit) {
      if (!c.in_run) {
        change(c.time, picoseconds(c.time), c.level, s);
        ++c.at;
        more = start(c);
        continue;
      }
      // Each period a rise and a fall.
      const Item& it = *c.at;
      const bool whole = c.step != 0;
      for (;;) {
        if (!c.fall) {
          if (c.rise >= limit) {
            c.time = c.rise, c.level = true;
            break;
          }
          if (whole && !levels[s] && written && c.rise > last) {
            // The usual case: the pin low, and every edge from here on later than the
            // last, so each is a change at a time of its own. The run's whole periods
            // before the limit in one loop, without a test per edge.
            const Time high = it.high, period = it.period;
            const char code = kCodes[s];
            std::uint64_t k = c.k, rise_ps = c.rise_ps, fall_ps = c.fall_ps;
            Time rise = c.rise;
            const std::uint64_t first = k;
            for (; k < it.count && rise + high < limit; ++k, rise += period, rise_ps += c.step, fall_ps += c.step) {
              make_room();
              *out++ = '#';
              out = write_decimal(out, rise_ps);
              out[0] = '\n', out[1] = '1', out[2] = code, out[3] = '\n', out[4] = '#';
              out = write_decimal(out + 5, fall_ps);
              out[0] = '\n', out[1] = '0', out[2] = code, out[3] = '\n';
              out += 4;
            }
            if (k > first) {
              last = rise - period + high;
              edges_written += 2 * (k - first);
            }
            c.k = k, c.rise = rise, c.rise_ps = rise_ps, c.fall_ps = fall_ps;
            if (k == it.count) {
              c.run_end = rise, c.run_end_ps = rise_ps;  // exact: whole periods from an exact start
              ++c.at;
              more = start(c);
              break;
            }
            // The period the limit cuts, one edge at a time.
            if (c.rise >= limit) {
              c.time = c.rise, c.level = true;
              break;
            }
          }
          change(c.rise, whole ? c.rise_ps : picoseconds(c.rise), true, s);
          c.fall = true;
        }
        const Time fall = c.rise + it.high;
        if (fall >= limit) {
          c.time = fall, c.level = false;
          break;
        }
        change(fall, whole ? c.fall_ps : picoseconds(fall), false, s);
        c.fall = false;
        if (++c.k == it.count) {
          ++c.at;
          more = start(c);
          break;
        }
        c.rise += it.period, c.rise_ps += c.step, c.fall_ps += c.step;
      }
    }
    if (!more) {
      for (int i = best; i + 1 < n; ++i) live[static_cast<std::size_t>(i)] = live[static_cast<std::size_t>(i + 1)];
      --n;
    }
  }
  used_ = static_cast<std::size_t>(out - buffer_);
  last_time_ = last;
  time_written_ = written;
  for (int i = 0; i < 3; ++i) levels_[i] = levels[i];
  edges_ = edges_written;
}

void VcdWriter::begin_finish(Time end) {
  if (!taking_) return;
  taking_ = false;
  finishing_ = std::async(std::launch::async, [this, end] { complete(end); });
}

void VcdWriter::finish(Time end) {
  if (taking_) {
    taking_ = false;
    complete(end);
    return;
  }
  if (finishing_.valid()) finishing_.get();
}

void VcdWriter::complete(Time end) {
  if (worker_) {
    hand_over();
    stop_worker();  // the worker takes every batch before it stops
  } else {
    write(batch_);
  }
  batch_.clear();
  if (end > last_time_) {
    if (used_ + kLongestLines > kBuffer) flush();
    used_ = static_cast<std::size_t>(write_time(buffer_ + used_, end) - buffer_);
    last_time_ = end;
  }
  flush();
  stop_lines();
  file_ = nullptr;
  const auto output = std::move(output_);
  output->commit();
}

}  // namespace sim::observe
