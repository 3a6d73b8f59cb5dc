#pragma once
// sinuvo-sim --pty started by a test: the path of its pseudo-terminal, from the line it
// prints on stderr ("sinuvo-sim: console on /dev/pts/7").
#include <chrono>
#include <string>

#include "testing/child_process.h"

namespace sim::testing {

// Waits (bounded) for that line; the path, or "" when it did not come.
inline std::string pty_console_path(ChildProcess& sim) {
  if (!sim.wait_for("console on /dev/", std::chrono::seconds(10), true)) return "";
  const std::string& err = sim.err();
  const auto start = err.find("console on ") + 11;
  return err.substr(start, err.find_first_of(" \r\n", start) - start);
}

}  // namespace sim::testing
