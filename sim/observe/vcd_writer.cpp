#include "vcd_writer.h"

#include <bit>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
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

struct VcdWriter::Worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<PinEdge>> batches;
  std::vector<std::vector<PinEdge>> spare;  // batches' storage to use again
  bool busy = false, stop = false;
  std::thread thread;
};

// Not finished: the file is dropped, the old one stays.
VcdWriter::~VcdWriter() { stop_worker(); }

void VcdWriter::stop_worker() {
  if (!worker_) return;
  {
    const std::lock_guard lock(worker_->mutex);
    worker_->stop = true;
  }
  worker_->changed.notify_all();
  worker_->thread.join();
  worker_.reset();
}

void VcdWriter::hand_over() {
  if (batch_.empty()) return;
  if (!worker_) {
    worker_ = std::make_unique<Worker>();
    worker_->thread = std::thread([this] {
      std::unique_lock lock(worker_->mutex);
      for (;;) {
        worker_->changed.wait(lock, [&] { return worker_->stop || !worker_->batches.empty(); });
        if (worker_->batches.empty()) return;
        std::vector<PinEdge> batch = std::move(worker_->batches.front());
        worker_->batches.pop_front();
        worker_->busy = true;
        lock.unlock();
        write_edges(batch);
        batch.clear();
        lock.lock();
        worker_->busy = false;
        worker_->spare.push_back(std::move(batch));
        worker_->changed.notify_all();
      }
    });
  }
  std::vector<PinEdge> next;
  {
    std::unique_lock lock(worker_->mutex);
    // A few batches ahead at most: memory stays bounded when the edges come faster.
    worker_->changed.wait(lock, [&] { return worker_->batches.size() < 8; });
    worker_->batches.push_back(std::move(batch_));
    if (!worker_->spare.empty()) next = std::move(worker_->spare.back()), worker_->spare.pop_back();
  }
  worker_->changed.notify_all();
  batch_ = std::move(next);
}

void VcdWriter::flush() {
  if (used_ > 0) std::fwrite(buffer_, 1, used_, file_);
  used_ = 0;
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
  if (!file_) return;
  batch_.insert(batch_.end(), edges.begin(), edges.end());
  if (batch_.size() >= 8192) hand_over();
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

void VcdWriter::finish(Time end) {
  if (!file_) return;
  if (worker_) {
    hand_over();
    stop_worker();  // the worker takes every batch before it stops
  } else {
    write_edges(batch_);
  }
  batch_.clear();
  if (end > last_time_) {
    if (used_ + kLongestLines > kBuffer) flush();
    used_ = static_cast<std::size_t>(write_time(buffer_ + used_, end) - buffer_);
    last_time_ = end;
  }
  flush();
  file_ = nullptr;
  const auto output = std::move(output_);
  output->commit();
}

}  // namespace sim::observe
