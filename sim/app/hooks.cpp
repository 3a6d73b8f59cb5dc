#include "hooks.h"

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

}  // namespace sim::app
