#pragma once
// The exit status of sinuvo-sim, the same for a run on the virtual board and on a real one.
namespace sim::app {

inline constexpr int kExitExpectFailed = 1;
inline constexpr int kExitUsage = 2;  // a bad argument, image, script or device
inline constexpr int kExitHalted = 3;

}  // namespace sim::app
