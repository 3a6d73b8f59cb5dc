#include "hooks.h"

namespace sim::app {

RunHooks make_hooks(const Options& options) {
  RunHooks hooks;
  (void)options;
  return hooks;
}

}  // namespace sim::app
