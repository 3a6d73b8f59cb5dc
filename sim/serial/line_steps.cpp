/*
 * Sorts script steps into those a serial line can carry out and those it refuses, each refusal
 * with its reason. The step's type picks the answer, and the script check turns the first refusal
 * into an exception.
 */
#include "serial/line_steps.h"

#include <type_traits>
#include <variant>

namespace sim::serial {

std::optional<std::string> needs_virtual_board(const app::Action& action) {
  return std::visit(
      [](const auto& step) -> std::optional<std::string> {
        using S = std::decay_t<decltype(step)>;
        // A step type that no branch names ends in the last one, so it is refused until it is
        // added here.
        if constexpr (std::is_same_v<S, app::WaitStep> || std::is_same_v<S, app::SendStep> ||
                      std::is_same_v<S, app::ExpectStep> || std::is_same_v<S, app::BreakStep>)
          return std::nullopt;
        else if constexpr (std::is_same_v<S, app::PotStep>)
          return "'pot' needs the virtual board: a real board's trimmer is turned by hand";
        else if constexpr (std::is_same_v<S, app::InjectStep>)
          return "'inject' needs the virtual board: its faults are put into the models of the chip";
        else if constexpr (std::is_same_v<S, app::FramingErrorStep>)
          return "'framing-error' needs the virtual board: a serial adapter sends only "
                 "well-formed frames and breaks";
        else
          return "this step needs the virtual board: a serial line carries only wait, send, "
                 "expect and break";
      },
      action);
}

void check_line_script(const app::Script& script) {
  for (const app::Step& step : script.steps)
    if (const auto why = needs_virtual_board(step.action))
      throw app::ScriptError(script.file + ":" + std::to_string(step.line) + ": " + *why);
}

}  // namespace sim::serial
