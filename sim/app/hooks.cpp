#include "hooks.h"

#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/gdb_hook.h"
#include "app/observe_hook.h"
#include "app/pty_hook.h"
#include "app/recorder.h"
#include "app/report.h"
#include "app/web_hook.h"
#include "base/diagnostics.h"

namespace sim::app {

RunHooks make_hooks(const Options& options) {
  RunHooks hooks;
  if (auto observe = make_observe_hook(options)) hooks.push_back(std::move(observe));
  if (auto pty = make_pty_hook(options)) hooks.push_back(std::move(pty));
  if (auto gdb = make_gdb_hook(options)) hooks.push_back(std::move(gdb));
  if (auto record = make_record_hook(options)) hooks.push_back(std::move(record));
  if (auto web = make_web_hook(options, [](Board& board, double wall_seconds) {
        auto report = make_report(board.stats(), board.halt(), wall_seconds);
        report["diagnostics"] = board.diagnostics().count();
        return report;
      }))
    hooks.push_back(std::move(web));
  return hooks;
}

std::future<void> tear_down_beside(RunHooks hooks) {
  try {
    return std::async(std::launch::async, [hooks = std::move(hooks)]() mutable {
      hooks.clear();
#if defined(__GLIBC__)
      // Freed memory stays with the allocator, and the process's exit would give it back
      // page by page after everything else; here that overlaps the caller's work.
      malloc_trim(0);
#endif
    });
  } catch (const std::system_error&) {  // no thread to be had: the hooks went with the task not started
    return {};
  }
}

}  // namespace sim::app
