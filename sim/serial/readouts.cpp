#include "serial/readouts.h"

namespace sim::serial {

namespace {

constexpr std::string_view kLabel = "frekvence";
// "frekvence1:     00150 Hz\r": the label, the channel, a colon, five spaces, five digits.
constexpr std::size_t kLength = 25;

bool digits(std::string_view s) {
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void ReadoutScanner::feed(std::string_view bytes, double seconds) {
  tail_.append(bytes);
  std::size_t from = 0;
  while (true) {
    const auto at = tail_.find(kLabel, from);
    if (at == std::string::npos) {
      // Keep only what could still be the start of a label.
      const std::size_t keep = std::min(tail_.size(), kLabel.size() - 1);
      tail_.erase(0, tail_.size() - keep);
      return;
    }
    if (tail_.size() - at < kLength) {
      tail_.erase(0, at);
      return;
    }
    const std::string_view r = std::string_view(tail_).substr(at, kLength);
    if ((r[9] == '1' || r[9] == '2') && r.substr(10, 6) == ":     " && digits(r.substr(16, 5)) &&
        r.substr(21) == " Hz\r")
      readouts_.push_back({seconds, r[9] - '0', static_cast<unsigned>(std::stoul(std::string(r.substr(16, 5))))});
    from = at + 1;
  }
}

}  // namespace sim::serial
