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
// A batch's lines (~90 bytes per item) start in room enough and grow as needed; the
// storage is used again.
constexpr std::size_t kFirstBytes = 1 << 18;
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

VcdWriter::VcdWriter(const std::string& path, std::size_t batch)
    : batch_limit_(std::max<std::size_t>(batch, 1)),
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
}

// Not finished: the file is dropped, the old one stays (unless begun already).
VcdWriter::~VcdWriter() {
  try {
    if (finishing_.valid()) finishing_.get();
  } catch (const std::runtime_error&) {  // nobody asked: the file was not finished
  }
  pool_.reset();
}

void VcdWriter::hand_over() {
  if (job_.batch.empty()) return;
  // A few batches ahead at most: memory stays bounded when the edges come faster.
  if (!pool_)
    pool_ = std::make_unique<OrderedPool<Job, Lines>>(
        [](const Job& job, Lines& lines) { format(job.batch, job.start, lines); },
        [this](const Job& job, Lines& lines) { take(job, lines); }, kFormatters, 6);
  job_.start = expected_;
  expected_ = after(expected_, job_.batch);
  pool_->hand_over(job_);
  if (job_.batch.pins[1].capacity() == 0)  // a first batch of each storage: it grows no more
    for (auto& p : job_.batch.pins) p.reserve(batch_limit_);
}

// In the order handed over.
void VcdWriter::take(const Job& job, Lines& lines) {
  if (!(job.start == written_)) format(job.batch, written_, lines);  // the expectation was wrong
  write_out(lines);
}

void VcdWriter::write_out(const Lines& lines) {
  std::fwrite(lines.bytes.get(), 1, lines.used, file_);
  written_ = lines.end;
  edges_ += lines.edges;
}

// What formatting `batch` from `carry` leaves, worked out from the end of each pin's
// items, without their lines. Where the pins go back in time or repeat a level at a
// batch's end, this may be wrong; the lines are then formatted again in order.
VcdWriter::Carry VcdWriter::after(Carry carry, const Batch& batch) {
  for (const PinEdge& e : batch.edges) {
    const int s = slot(e.pin);
    if (s < 0 || carry.levels[s] == e.level || e.time < carry.last) continue;
    carry.levels[s] = e.level;
    carry.last = e.time;
  }
  const auto pulses = [](const Item& it) { return it.count > 0 && it.high > 0 && it.high < it.period; };
  // A pulse run leaves the pin low, an edge or a held run at its level.
  const auto leaves = [&](const Item& it) { return !pulses(it) && it.high > 0; };
  const auto empty = [](const Item& it) { return it.count == 0 && it.period != 0; };
  Time last = carry.last;
  for (std::size_t s = 0; s < 3; ++s) {
    auto items = std::span(batch.pins[s]);
    while (!items.empty() && empty(items.back())) items = items.first(items.size() - 1);
    if (items.empty()) continue;
    for (std::size_t i = items.size(); i-- > 0;) {
      const Item& it = items[i];
      if (empty(it)) continue;
      const bool before = i > 0 ? leaves(items[i - 1]) : carry.levels[s];
      if (pulses(it)) {
        last = std::max(last, it.start + (it.count - 1) * it.period + it.high);
        break;
      }
      if (leaves(it) != before) {
        last = std::max(last, it.start);
        break;
      }
    }
    carry.levels[s] = carry.told[s] = leaves(items.back());
  }
  carry.last = last;
  return carry;
}

void VcdWriter::format(const Batch& batch, const Carry& start, Lines& lines) {
  if (lines.size == 0) lines.bytes = std::make_unique_for_overwrite<char[]>(lines.size = kFirstBytes);
  lines.used = 0;
  lines.edges = 0;
  Carry carry = start;
  format_edges(batch.edges, carry, lines);
  format_pins(batch.pins, carry, lines);
  lines.end = carry;
}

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

[[gnu::always_inline]] inline char* VcdWriter::write_decimal(Lines& lines, char* out, std::uint64_t value) {
  constexpr std::uint64_t kLow = 100'000'000;
  if (value < kLow) return std::to_chars(out, out + 20, value).ptr;
  // Neighbouring times share their leading digits (1e8 ps is 100 us): those are
  // formatted once.
  const std::uint64_t high = value / kLow;
  if (high != lines.high_value) {
    lines.high_value = high;
    lines.high_length = static_cast<std::size_t>(
        std::to_chars(lines.high_digits, lines.high_digits + sizeof lines.high_digits, high).ptr - lines.high_digits);
  }
  std::memcpy(out, lines.high_digits, sizeof lines.high_digits);  // whole: one move, the tail overwritten below
  out += lines.high_length;
  eight_digits(out, static_cast<std::uint32_t>(value - high * kLow));
  return out + 8;
}

void VcdWriter::on_edges(std::span<const PinEdge> edges) {
  if (!taking_) return;
  job_.batch.edges.insert(job_.batch.edges.end(), edges.begin(), edges.end());
  if (job_.batch.edges.size() >= batch_limit_) hand_over();
}

void VcdWriter::pin_edges(std::span<const PinEdge> edges) {
  if (!taking_) return;
  for (const PinEdge& e : edges) {
    const int s = slot(e.pin);
    if (s >= 0) job_.batch.pins[static_cast<std::size_t>(s)].push_back({e.time, 0, 0, e.level});
  }
}

void VcdWriter::pin_periods(std::uint8_t pin, const PinPeriods& run) {
  const int s = slot(pin);
  if (!taking_ || s < 0 || run.count == 0) return;
  job_.batch.pins[static_cast<std::size_t>(s)].push_back(run);
}

void VcdWriter::pin_period_runs(std::uint8_t pin, std::span<const PinPeriods> runs) {
  const int s = slot(pin);
  if (!taking_ || s < 0) return;
  auto& items = job_.batch.pins[static_cast<std::size_t>(s)];
  items.insert(items.end(), runs.begin(), runs.end());  // as they are: one copy (an empty one is skipped later)
}

void VcdWriter::end_window() {
  if (taking_ && job_.batch.size() >= batch_limit_) hand_over();
}

namespace {
// Room for the longest lines of one period (a time line and a change line each for a
// rise and a fall) at `out`, the text grown where needed; `room_end` is where the room
// ends.
template <class Lines>
struct Room {
  Lines& lines;
  char* room_end;
  explicit Room(Lines& l) : lines(l), room_end(l.bytes.get() + l.size - kRoom) {}
  [[gnu::always_inline]] char* make(char* out) {
    if (out <= room_end) [[likely]]
      return out;
    return grow(out);
  }
  [[gnu::noinline]] char* grow(char* out) {
    const std::size_t used = static_cast<std::size_t>(out - lines.bytes.get());
    auto bigger = std::make_unique_for_overwrite<char[]>(2 * lines.size);
    std::memcpy(bigger.get(), lines.bytes.get(), used);
    lines.bytes = std::move(bigger);
    lines.size *= 2;
    room_end = lines.bytes.get() + lines.size - kRoom;
    return lines.bytes.get() + used;
  }
  static constexpr std::size_t kRoom = 2 * 40;
};
}  // namespace

void VcdWriter::format_edges(std::span<const PinEdge> edges, Carry& carry, Lines& lines) {
  // The state in locals: the compiler must assume a store of a character changes any
  // member, and would load them all again after each.
  Room room(lines);
  char* out = lines.bytes.get() + lines.used;
  Time last = carry.last;
  bool levels[3] = {carry.levels[0], carry.levels[1], carry.levels[2]};
  std::uint64_t edges_written = lines.edges;
  for (const PinEdge& edge : edges) {
    const int s = slot(edge.pin);
    if (s < 0 || levels[s] == edge.level) continue;
    if (edge.time < last) continue;  // never rewind: viewers reject a time going back
    out = room.make(out);
    if (edge.time != last) {
      *out++ = '#';
      out = write_decimal(lines, out, picoseconds(edge.time));
      *out++ = '\n';
      last = edge.time;
    }
    out[0] = edge.level ? '1' : '0';
    out[1] = kCodes[s];
    out[2] = '\n';
    out += 3;
    levels[s] = edge.level;
    ++edges_written;
  }
  lines.used = static_cast<std::size_t>(out - lines.bytes.get());
  carry.last = last;
  for (int i = 0; i < 3; ++i) carry.levels[i] = levels[i];
  lines.edges = edges_written;
}

void VcdWriter::format_pins(const std::array<std::vector<Item>, 3>& pins, Carry& carry, Lines& lines) {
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
  auto start = [&carry](Cursor& c) {
    bool& told = carry.told[c.slot];
    for (; c.at != c.end; ++c.at) {
      const Item& it = *c.at;
      const bool level = it.high > 0;
      if (it.count == 0 || it.high == 0 || it.high >= it.period) {  // an edge, or one level throughout
        if (it.count > 0 ? level == told : it.period != 0) continue;  // the pin's level already, or an empty run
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
  Room room(lines);
  char* out = lines.bytes.get() + lines.used;
  Time last = carry.last;
  bool levels[3] = {carry.levels[0], carry.levels[1], carry.levels[2]};
  std::uint64_t edges_written = lines.edges;
  // One change at `t` ticks, `ps` picoseconds; a repeat of the pin's level is none.
  auto change = [&](Time t, std::uint64_t ps, bool level, int s) {
    if (levels[s] == level || t < last) return;  // never rewind: viewers reject a time going back
    out = room.make(out);
    if (t != last) {
      *out++ = '#';
      out = write_decimal(lines, out, ps);
      *out++ = '\n';
      last = t;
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
          if (whole && !levels[s] && c.rise > last) {
            // The usual case: the pin low, and every edge from here on later than the
            // last, so each is a change at a time of its own. The run's whole periods
            // before the limit in one loop, without a test per edge.
            const Time high = it.high, period = it.period;
            const char code = kCodes[s];
            std::uint64_t k = c.k, rise_ps = c.rise_ps, fall_ps = c.fall_ps;
            Time rise = c.rise;
            const std::uint64_t first = k;
            for (; k < it.count && rise + high < limit; ++k, rise += period, rise_ps += c.step, fall_ps += c.step) {
              out = room.make(out);
              *out++ = '#';
              out = write_decimal(lines, out, rise_ps);
              out[0] = '\n', out[1] = '1', out[2] = code, out[3] = '\n', out[4] = '#';
              out = write_decimal(lines, out + 5, fall_ps);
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
  lines.used = static_cast<std::size_t>(out - lines.bytes.get());
  carry.last = last;
  for (int i = 0; i < 3; ++i) carry.levels[i] = levels[i];
  lines.edges = edges_written;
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
  if (pool_) {
    hand_over();
    pool_.reset();  // every batch formatted and written before it stops
  } else {
    Lines lines;
    format(job_.batch, written_, lines);
    write_out(lines);
  }
  job_.clear();
  if (end > written_.last) {
    char line[32];
    line[0] = '#';
    Lines digits;
    char* out = write_decimal(digits, line + 1, picoseconds(end));
    *out++ = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(out - line), file_);
    written_.last = end;
  }
  file_ = nullptr;
  const auto output = std::move(output_);
  output->commit();
}

}  // namespace sim::observe
