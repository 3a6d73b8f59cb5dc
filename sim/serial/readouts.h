#pragma once
// The firmware's frequency readouts as a serial line sees them: "frekvence1:     00150 Hz\r",
// found in the console bytes as they arrive, however the reads split them.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace sim::serial {

struct Readout {
  double seconds;  // when its last byte arrived, from the start of the run
  int channel;     // 1 or 2
  unsigned hz;
};

class ReadoutScanner {
 public:
  // The bytes of one read, arrived `seconds` into the run.
  void feed(std::string_view bytes, double seconds);
  const std::vector<Readout>& readouts() const { return readouts_; }

 private:
  std::string tail_;  // the unfinished end of a possible readout
  std::vector<Readout> readouts_;
};

}  // namespace sim::serial
