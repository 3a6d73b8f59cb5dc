#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "virtual_time.h"

namespace sim {

// Where the board reports what the firmware did that the silicon would not like
// or that the model does not cover: an access to an unmodelled register, a write
// to a read-only bit, a bus fault. Never silent, never fatal by itself.
struct Diagnostic {
  enum class Kind : std::uint8_t { Unmodelled, GuestError, BusFault };
  Kind kind;
  Time time;
  std::string message;
};

class Diagnostics {
 public:
  void report(Diagnostic::Kind kind, Time time, std::string message) {
    if (sink_) sink_(Diagnostic{kind, time, message});
    if (entries_.size() < kMaxKept) entries_.push_back({kind, time, std::move(message)});
    ++count_;
  }
  const std::vector<Diagnostic>& entries() const { return entries_; }
  std::uint64_t count() const { return count_; }
  void set_sink(std::function<void(const Diagnostic&)> sink) { sink_ = std::move(sink); }

 private:
  static constexpr std::size_t kMaxKept = 1000;
  std::vector<Diagnostic> entries_;
  std::uint64_t count_ = 0;
  std::function<void(const Diagnostic&)> sink_;
};

}  // namespace sim
