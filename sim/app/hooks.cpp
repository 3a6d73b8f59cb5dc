#include "hooks.h"

#include "debug/gdb_hook.h"
#include "observe/observe_hook.h"
#include "pty/pty_hook.h"

namespace sim::app {

RunHooks make_hooks(const Options& options) {
  RunHooks hooks;
  if (auto observe = observe::make_observe_hook(options)) hooks.push_back(std::move(observe));
  if (auto pty = pty::make_pty_hook(options)) hooks.push_back(std::move(pty));
  if (auto gdb = debug::make_gdb_hook(options)) hooks.push_back(std::move(gdb));
  return hooks;
}

}  // namespace sim::app
