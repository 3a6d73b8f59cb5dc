#include "vcd_writer.h"

#include <array>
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
    : output_(std::make_unique<files::OutputFile>("--vcd " + path, path)), file_(output_->stream()) {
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

VcdWriter::~VcdWriter() = default;  // not finished: the file is dropped, the old one stays

void VcdWriter::flush() {
  if (used_ > 0) std::fwrite(buffer_, 1, used_, file_);
  used_ = 0;
}

char* VcdWriter::write_decimal(char* out, std::uint64_t value) {
  constexpr std::uint64_t kLow = 100'000'000;
  if (value < kLow) return std::to_chars(out, out + 20, value).ptr;
  // Neighbouring times share their leading digits (1e8 ps is 100 us): those are
  // formatted once, the last eight digits two at a time from a table.
  static constexpr auto kPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
      pairs[2 * i] = static_cast<char>('0' + i / 10);
      pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
  }();
  const std::uint64_t high = value / kLow;
  if (high != high_value_) {
    high_value_ = high;
    high_length_ = static_cast<std::size_t>(std::to_chars(high_digits_, high_digits_ + sizeof high_digits_, high).ptr -
                                            high_digits_);
  }
  std::memcpy(out, high_digits_, sizeof high_digits_);  // whole: one move, the tail overwritten below
  out += high_length_;
  auto low = static_cast<std::uint32_t>(value % kLow);
  for (int i = 6; i >= 0; i -= 2) {
    std::memcpy(out + i, &kPairs[2 * (low % 100)], 2);
    low /= 100;
  }
  return out + 8;
}

void VcdWriter::write_time(Time t) {
  if (time_written_ && t == last_time_) return;
  if (used_ + 32 > kBuffer) flush();
  char* buf = buffer_ + used_;
  buf[0] = '#';
  char* end = write_decimal(buf + 1, picoseconds(t));
  *end++ = '\n';
  used_ = static_cast<std::size_t>(end - buffer_);
  last_time_ = t;
  time_written_ = true;
}

void VcdWriter::on_edge(const PinEdge& edge) {
  const int s = slot(edge.pin);
  if (s < 0 || !file_ || levels_[s] == edge.level) return;
  if (edge.time < last_time_) return;  // never rewind: viewers reject a time going back
  write_time(edge.time);
  if (used_ + 3 > kBuffer) flush();
  buffer_[used_++] = edge.level ? '1' : '0';
  buffer_[used_++] = kCodes[s];
  buffer_[used_++] = '\n';
  levels_[s] = edge.level;
  ++edges_;
}

void VcdWriter::finish(Time end) {
  if (!file_) return;
  if (end > last_time_) write_time(end);
  flush();
  file_ = nullptr;
  const auto output = std::move(output_);
  output->commit();
}

}  // namespace sim::observe
