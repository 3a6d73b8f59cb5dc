#include "hooks.h"

#include "observe/observe_hook.h"

namespace sim::app {

RunHooks make_hooks(const Options& options) {
  RunHooks hooks;
  if (auto observe = observe::make_observe_hook(options)) hooks.push_back(std::move(observe));
  return hooks;
}

}  // namespace sim::app
