// gdb-multiarch, unmodified, debugging the real image on sinuvo-sim --gdb.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using sim::testing::ChildProcess;

class GdbOnFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::testing::on_path("gdb-multiarch")) GTEST_SKIP() << "gdb-multiarch is not installed";
    if (access(SINUVO_FIRMWARE_ELF, R_OK) != 0) GTEST_SKIP() << "no firmware image at " SINUVO_FIRMWARE_ELF;
    dir_ = temp_.str();
  }

  std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Starts the board held for a debugger on a free port; returns the port.
  int start_board(ChildProcess& sim) {
    EXPECT_TRUE(sim.wait_for("waiting for a debugger on 127.0.0.1:", 10s, true)) << sim.err();
    const auto at = sim.err().find("127.0.0.1:");
    if (at == std::string::npos) return 0;
    return std::atoi(sim.err().c_str() + at + 10);
  }

  sim::testing::TempDir temp_{"sinuvo-gdb"};
  std::string dir_;
};

TEST_F(GdbOnFirmware, BreakWatchStepAndMonitorOnTheRealImage) {
  // The operator's side: 'r' starts manual mode (beep on channel 2, then 150 Hz on
  // channel 1), '+' steps to 160 Hz. Virtual time stands while gdb holds the core.
  const std::string script = write_file("operator.txt",
                                        "wait 600ms\n"
                                        "send \"r\"\n"
                                        "wait 1500ms\n"
                                        "send \"+\"\n"
                                        "wait 1s\n");
  ChildProcess sim({SINUVO_SIM, "--gdb", "0", "--gdb-wait", "--script", script,
                    "--console-out", dir_ + "/console.bin", SINUVO_FIRMWARE_ELF});
  ASSERT_TRUE(sim.started());
  const int port = start_board(sim);
  ASSERT_GT(port, 0) << sim.err();

  const std::string commands = write_file("session.gdb",
      "set pagination off\n"
      "set confirm off\n"
      "target remote 127.0.0.1:" + std::to_string(port) + "\n"
      "printf \"AT-RESET pc=%#x\\n\", $pc\n"
      "break main\n"
      "continue\n"
      "printf \"AT-MAIN msp=%#x sp=%#x\\n\", $msp, $sp\n"
      "watch *(unsigned *)&TIM2_Ticks\n"
      "continue\n"
      "printf \"BEEP TIM2_Ticks=%u\\n\", *(unsigned *)&TIM2_Ticks\n"
      "delete\n"
      "break HAL_Delay\n"
      "continue\n"
      "printf \"DELAY arg=%u\\n\", $r0\n"
      "delete\n"
      "watch *(unsigned *)&TIM1_Ticks\n"
      "continue\n"
      "printf \"RETUNE TIM1_Ticks=%u\\n\", *(unsigned *)&TIM1_Ticks\n"
      "delete\n"
      "set $before = $pc\n"
      "stepi\n"
      "printf \"STEP from=%#x to=%#x\\n\", $before, $pc\n"
      "info registers xpsr primask control\n"
      "monitor time\n"
      "shell sleep 0.3\n"
      "monitor time\n"
      "monitor pot 1000\n"
      "detach\n");
  ChildProcess gdb({"gdb-multiarch", "--batch", "-nx", "-iex", "set debuginfod enabled off", "-x", commands, SINUVO_FIRMWARE_ELF});
  ASSERT_TRUE(gdb.started());
  const auto gdb_status = gdb.wait_exit(60s);
  ASSERT_TRUE(gdb_status) << gdb.out() << gdb.err();
  const std::string out = gdb.out() + gdb.err();  // monitor output arrives on stderr
  SCOPED_TRACE(out);

  EXPECT_NE(out.find("Breakpoint 1, main () at Core/Src/main.cpp:"), std::string::npos);
  EXPECT_NE(out.find("AT-MAIN msp=0x"), std::string::npos);
  EXPECT_NE(out.find("Hardware watchpoint 2: *(unsigned *)&TIM2_Ticks"), std::string::npos);
  EXPECT_NE(out.find("New value = 426"), std::string::npos);  // the beep: 187500 / 426 = 440.14 Hz
  EXPECT_NE(out.find("BEEP TIM2_Ticks=426"), std::string::npos);
  EXPECT_NE(out.find("DELAY arg=75"), std::string::npos);     // the beep's length
  EXPECT_NE(out.find("New value = 1250"), std::string::npos);  // 48 MHz / (150 Hz * 256)
  EXPECT_NE(out.find("RETUNE TIM1_Ticks=1250"), std::string::npos);
  const auto step = out.find("STEP from=");
  ASSERT_NE(step, std::string::npos);
  char* rest = nullptr;
  const auto from = std::strtoul(out.c_str() + step + 10, &rest, 16);
  ASSERT_EQ(std::string_view(rest, 4), " to=");
  const auto to = std::strtoul(rest + 4, nullptr, 16);
  EXPECT_NE(from, to);
  EXPECT_NE(out.find("primask        0x0"), std::string::npos);
  // Halted, virtual time stands: the same reading before and after a wall-clock pause.
  const auto time = out.find("virtual time ");
  ASSERT_NE(time, std::string::npos);
  const std::string reading = out.substr(time, out.find('\n', time) - time);
  EXPECT_NE(reading.find(" instructions"), std::string::npos);
  EXPECT_NE(out.find(reading, time + reading.size()), std::string::npos) << reading;
  EXPECT_NE(out.find("trimmer at 1000 of 4095"), std::string::npos);

  // Detached, the board runs the rest of the script by itself and ends normally.
  EXPECT_EQ(sim.wait_exit(60s), 0) << sim.err();
  std::ifstream console(dir_ + "/console.bin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(console)), {});
  EXPECT_NE(bytes.find("frekvence1:     00160 Hz\r"), std::string::npos);
}

// The image carries full debug information: source lines, arguments, locals, typed
// globals, and a backtrace from an interrupt handler through the exception frame.
TEST_F(GdbOnFirmware, SourceLevelDebuggingOfTheRealImage) {
  const std::string script = write_file("operator.txt",
                                        "wait 600ms\n"
                                        "send \"r\"\n"
                                        "wait 1500ms\n");
  ChildProcess sim({SINUVO_SIM, "--gdb", "0", "--gdb-wait", "--script", script, SINUVO_FIRMWARE_ELF});
  ASSERT_TRUE(sim.started());
  const int port = start_board(sim);
  ASSERT_GT(port, 0) << sim.err();

  const std::string commands = write_file("session.gdb",
      "set pagination off\n"
      "set confirm off\n"
      "target remote 127.0.0.1:" + std::to_string(port) + "\n"
      "break retune\n"
      "continue\n"
      "list\n"
      "finish\n"
      "print TIM1_Ticks\n"
      "delete\n"
      "break DMA1_Channel2_3_IRQHandler\n"
      "continue\n"
      "bt\n"
      // main's own frame, not a mode function inlined into it.
      "python\n"
      "f = gdb.newest_frame()\n"
      "while f.name() != 'main' or f.type() != gdb.NORMAL_FRAME: f = f.older()\n"
      "f.select()\n"
      "end\n"
      "info locals\n"
      "detach\n");
  // The image names its sources from the checkout; `directory` is where that is.
  ChildProcess gdb({"gdb-multiarch", "--batch", "-nx", "-iex", "set debuginfod enabled off", "-iex",
                    "directory " SINUVO_SOURCE_DIR, "-x", commands, SINUVO_FIRMWARE_ELF});
  ASSERT_TRUE(gdb.started());
  ASSERT_TRUE(gdb.wait_exit(60s)) << gdb.out() << gdb.err();
  const std::string out = gdb.out() + gdb.err();
  SCOPED_TRACE(out);

  // Manual mode's first retune: channel 1 to 150 Hz, stopped at the function's line.
  EXPECT_NE(out.find("retune (channel=channel@entry=1, hz=150) at Core/Src/main.cpp:"), std::string::npos);
  // `list` shows the source around it, not "No such file".
  EXPECT_NE(out.find("void retune(int channel, uint16_t hz) {"), std::string::npos);
  EXPECT_EQ(out.find("No such file or directory"), std::string::npos);
  // `finish` returns into the caller's line; the global has its type, no cast needed.
  EXPECT_NE(out.find("single_channel_tail (d=..., texts=...) at Core/Src/main.cpp:"), std::string::npos);
  EXPECT_NE(out.find("$1 = 1250"), std::string::npos);  // 48 MHz / (150 Hz * 256)
  // In the handler, the unwinder crosses the exception frame the core stacked and reaches
  // main through the code that was interrupted.
  EXPECT_NE(out.find("DMA1_Channel2_3_IRQHandler () at Core/Src/stm32f0xx_it.cpp:"), std::string::npos);
  const auto handler_frame = out.find("<signal handler called>");
  ASSERT_NE(handler_frame, std::string::npos);
  EXPECT_NE(out.find("main () at Core/Src/main.cpp:", handler_frame), std::string::npos);
  EXPECT_EQ(out.find("Backtrace stopped"), std::string::npos);
  // main's own locals: the dialogue state in manual mode at 150 Hz, the console texts.
  EXPECT_NE(out.find("d = {Buffer1 = \"r\""), std::string::npos);
  EXPECT_NE(out.find("NEW_F = 150"), std::string::npos);
  EXPECT_NE(out.find("texts = {intro1 = "), std::string::npos);
  EXPECT_EQ(sim.wait_exit(60s), 0) << sim.err();
}

TEST_F(GdbOnFirmware, ADroppedDebuggerLeavesNothingBehindAndTheNextOneAttaches) {
  // Interactive (paced) run with the keys from a pipe.
  ChildProcess sim({SINUVO_SIM, "--gdb", "0", "--gdb-wait", SINUVO_FIRMWARE_ELF});
  const int port = start_board(sim);
  ASSERT_GT(port, 0) << sim.err();
  const std::string target = "target remote 127.0.0.1:" + std::to_string(port);
  {
    // A debugger that dies with its breakpoint in the core (kept in while halted).
    ChildProcess first({"gdb-multiarch", "--batch", "-nx", "-iex", "set debuginfod enabled off", "-ex", "set confirm off", "-ex", target,
                        "-ex", "set breakpoint always-inserted on", "-ex", "break HAL_Delay",
                        "-ex", "monitor time", "-ex", "shell sleep 60", SINUVO_FIRMWARE_ELF});
    ASSERT_TRUE(first.wait_for("virtual time", 20s, true)) << first.out() << first.err();
    first.signal(SIGKILL);
    ASSERT_TRUE(sim.wait_for("target runs on", 10s, true)) << sim.err();
  }
  // Manual mode calls HAL_Delay: were the breakpoint left in, no readout would come.
  ASSERT_TRUE(sim.wait_for("GENERATOR", 10s));
  sim.write_stdin("r");
  EXPECT_TRUE(sim.wait_for("frekvence1:     00150 Hz\r", 10s)) << sim.out();

  ChildProcess second({"gdb-multiarch", "--batch", "-nx", "-iex", "set debuginfod enabled off", "-ex", "set confirm off", "-ex", target,
                       "-ex", "printf \"TIM1_Ticks=%u\\n\", *(unsigned *)&TIM1_Ticks", "-ex", "detach",
                       SINUVO_FIRMWARE_ELF});
  ASSERT_TRUE(second.wait_exit(20s)) << second.out();
  EXPECT_NE(second.out().find("TIM1_Ticks=1250"), std::string::npos) << second.out() << second.err();
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait_exit(10s), 128 + SIGTERM) << sim.err();
}

TEST_F(GdbOnFirmware, CtrlCInAnInteractiveGdbStopsTheRunningBoard) {
  if (!sim::testing::on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
  ChildProcess sim({SINUVO_SIM, "--gdb", "0", "--gdb-wait", SINUVO_FIRMWARE_ELF});
  const int port = start_board(sim);
  ASSERT_GT(port, 0) << sim.err();
  sim::testing::Tmux tmux("sinuvo-gdb-" + std::to_string(getpid()),
                          // No question about debuginfod where the environment offers it.
                          "gdb-multiarch -nx -q -iex 'set debuginfod enabled off' -ex 'set confirm off' "
                          "-ex 'target remote 127.0.0.1:" +
                              std::to_string(port) + "' " SINUVO_FIRMWARE_ELF,
                          150, 40);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_screen("Reset_Handler () at Core/Startup/", 20s)) << tmux.capture();
  tmux.keys("continue");
  tmux.press("Enter");
  ASSERT_TRUE(tmux.wait_screen("Continuing.", 10s)) << tmux.capture();
  tmux.press("C-c");
  ASSERT_TRUE(tmux.wait_screen("received signal SIGINT", 10s)) << tmux.capture();
  tmux.keys("monitor time");
  tmux.press("Enter");
  ASSERT_TRUE(tmux.wait_screen("instructions", 10s)) << tmux.capture();
  tmux.keys("detach");
  tmux.press("Enter");
  ASSERT_TRUE(tmux.wait_screen("detached", 10s)) << tmux.capture();
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait_exit(10s), 128 + SIGTERM) << sim.err();
}

// A pending SysTick (set through ICSR from the debugger) and one stepi: by default the
// step executes main's first instruction; with --gdb-step-irqs it enters the handler.
TEST_F(GdbOnFirmware, StepMasksInterruptsUnlessAskedAndMonitorResetGoesBackToTheStart) {
  for (const bool step_irqs : {false, true}) {
    SCOPED_TRACE(step_irqs ? "--gdb-step-irqs" : "default");
    std::vector<std::string> args = {SINUVO_SIM, "--gdb", "0", "--gdb-wait", "--duration", "10ms",
                                     "--script", write_file("none.txt", "wait 1ms\n")};
    if (step_irqs) args.push_back("--gdb-step-irqs");
    args.push_back(SINUVO_FIRMWARE_ELF);
    ChildProcess sim(args);
    const int port = start_board(sim);
    ASSERT_GT(port, 0) << sim.err();
    const std::string commands = write_file("step.gdb",
        "set pagination off\n"
        "target remote 127.0.0.1:" + std::to_string(port) + "\n"
        "break main\n"
        "continue\n"
        "delete\n"
        "set *(unsigned *)0xE000ED04 = 0x04000000\n"
        "stepi\n"
        "info symbol $pc\n"
        "bt 3\n"
        "monitor reset\n"
        "maintenance flush register-cache\n"
        "info symbol $pc\n"
        "detach\n");
    ChildProcess gdb({"gdb-multiarch", "--batch", "-nx", "-iex", "set debuginfod enabled off", "-x", commands, SINUVO_FIRMWARE_ELF});
    ASSERT_TRUE(gdb.wait_exit(30s)) << gdb.out() << gdb.err();
    const std::string out = gdb.out() + gdb.err();
    const auto first = out.find(" in section .text");
    ASSERT_NE(first, std::string::npos) << out;
    const std::string after_step = out.substr(out.rfind('\n', first) + 1, first - out.rfind('\n', first) - 1);
    EXPECT_EQ(after_step.starts_with("SysTick_Handler"), step_irqs) << out;
    EXPECT_EQ(after_step == "main + 2", !step_irqs) << out;  // past main's first push
    // In the handler, GDB unwinds through the exception frame back to main.
    if (step_irqs) {
      EXPECT_NE(out.find("<signal handler called>"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("Reset_Handler in section .text"), std::string::npos) << out;
    EXPECT_EQ(sim.wait_exit(30s), 0) << sim.err();
  }
}

// Every failing set-up call reaches the one Error_Handler, so a breakpoint there hits; the
// oscillator fault makes the first one fail.
TEST_F(GdbOnFirmware, ABreakpointOnErrorHandlerHitsWhenASetUpCallFails) {
  ChildProcess sim({SINUVO_SIM, "--gdb", "0", "--gdb-wait", "--inject", "hsi48-never-ready", "--duration",
                    "50ms", "--script", write_file("none.txt", "wait 10ms\n"), SINUVO_FIRMWARE_ELF});
  const int port = start_board(sim);
  ASSERT_GT(port, 0) << sim.err();
  const std::string commands = write_file("fatal.gdb",
      "set pagination off\n"
      "target remote 127.0.0.1:" + std::to_string(port) + "\n"
      "break Error_Handler\n"
      "continue\n"
      "printf \"BREAK primask=%u\\n\", $primask\n"
      "continue\n"
      "printf \"HALT primask=%u\\n\", $primask\n"
      "detach\n");
  ChildProcess gdb({"gdb-multiarch", "--batch", "-nx", "-iex", "set debuginfod enabled off", "-x", commands,
                    SINUVO_FIRMWARE_ELF});
  ASSERT_TRUE(gdb.wait_exit(30s)) << gdb.out() << gdb.err();
  const std::string out = gdb.out() + gdb.err();
  EXPECT_NE(out.find("Breakpoint 1, "), std::string::npos) << out;
  EXPECT_NE(out.find("Error_Handler"), std::string::npos) << out;
  EXPECT_NE(out.find("BREAK primask=0"), std::string::npos) << out;  // before its first instruction
  // Continued, it masks interrupts and spins: the board calls that a halt.
  EXPECT_NE(out.find("received signal SIGABRT"), std::string::npos) << out;
  EXPECT_NE(out.find("HALT primask=1"), std::string::npos) << out;
  EXPECT_EQ(sim.wait_exit(30s), 3) << sim.err();
  EXPECT_NE(sim.err().find("error_handler, pc 0x"), std::string::npos) << sim.err();
  EXPECT_NE(sim.err().find(" in Error_Handler)"), std::string::npos) << sim.err();
}

TEST_F(GdbOnFirmware, BkptAndErrorHandlerReachTheDebugger) {
  ChildProcess sim({SINUVO_SIM, "--gdb", "0", "--gdb-wait", "--duration", "50ms", "--script",
                    write_file("none.txt", "wait 10ms\n"), SIM_TEST_IMAGES "/halts.elf"});
  const int port = start_board(sim);
  ASSERT_GT(port, 0) << sim.err();
  const std::string commands = write_file("halts.gdb",
      "set pagination off\n"
      "target remote 127.0.0.1:" + std::to_string(port) + "\n"
      "continue\n"
      "printf \"BKPT r0=%u\\n\", $r0\n"
      "set $pc = $pc + 2\n"
      "continue\n"
      "printf \"FATAL r0=%u primask=%u\\n\", $r0, $primask\n"
      "detach\n");
  ChildProcess gdb({"gdb-multiarch", "--batch", "-nx", "-iex", "set debuginfod enabled off", "-x", commands, SIM_TEST_IMAGES "/halts.elf"});
  ASSERT_TRUE(gdb.wait_exit(30s)) << gdb.out() << gdb.err();
  const std::string out = gdb.out() + gdb.err();
  EXPECT_NE(out.find("received signal SIGTRAP"), std::string::npos) << out;
  EXPECT_NE(out.find("BKPT r0=1"), std::string::npos) << out;
  EXPECT_NE(out.find("received signal SIGABRT"), std::string::npos) << out;
  EXPECT_NE(out.find("in Error_Handler"), std::string::npos) << out;
  EXPECT_NE(out.find("FATAL r0=2 primask=1"), std::string::npos) << out;
  // Detached, the core spins in Error_Handler as on the chip; the run ends there.
  EXPECT_EQ(sim.wait_exit(30s), 3) << sim.err();
  EXPECT_NE(sim.err().find("error_handler"), std::string::npos) << sim.err();
}

}  // namespace
