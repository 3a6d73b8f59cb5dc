#include "hooks.h"

#include "app/gdb_hook.h"
#include "app/observe_hook.h"
#include "app/pty_hook.h"

namespace sim::app {

RunHooks make_hooks(const Options& options) {
  RunHooks hooks;
  if (auto observe = make_observe_hook(options)) hooks.push_back(std::move(observe));
  if (auto pty = make_pty_hook(options)) hooks.push_back(std::move(pty));
  if (auto gdb = make_gdb_hook(options)) hooks.push_back(std::move(gdb));
  return hooks;
}

}  // namespace sim::app
