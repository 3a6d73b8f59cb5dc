#include "console/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace sim::console {
namespace {

// A pseudo-terminal stands in for the user's terminal.
class RawModeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave_, &original_), 0);
    ASSERT_TRUE(original_.c_lflag & ICANON);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  bool canonical() {
    struct termios now;
    EXPECT_EQ(tcgetattr(slave_, &now), 0);
    return (now.c_lflag & ICANON) && (now.c_lflag & ECHO) && (now.c_oflag & OPOST);
  }
  // Runs `body` in a child holding raw mode on the pty; returns its wait status.
  template <typename Body>
  int in_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
      install_signal_handlers();
      {
        RawMode raw(slave_);
        if (!raw.active()) _exit(90);
        body();
      }
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  int master_ = -1, slave_ = -1;
  struct termios original_;
};

TEST_F(RawModeTest, RawWhileHeldRestoredAfter) {
  {
    RawMode raw(slave_);
    ASSERT_TRUE(raw.active());
    struct termios now;
    ASSERT_EQ(tcgetattr(slave_, &now), 0);
    EXPECT_FALSE(now.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(now.c_oflag & OPOST);  // the firmware's "\n\r" goes out untouched
    EXPECT_TRUE(now.c_lflag & ISIG);    // Ctrl-C still stops the program
    EXPECT_EQ(now.c_cc[VSUSP], _POSIX_VDISABLE);
  }
  EXPECT_TRUE(canonical());
}

TEST_F(RawModeTest, NotATerminalIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  RawMode raw(fds[0]);
  EXPECT_FALSE(raw.active());
  close(fds[0]);
  close(fds[1]);
}

TEST_F(RawModeTest, RestoredWhenTheProgramCrashes) {
  const int status = in_child([] { std::abort(); });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(canonical());
}

TEST_F(RawModeTest, RestoredOnExitWithoutUnwinding) {
  const int status = in_child([] { std::exit(7); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(canonical());
}

TEST_F(RawModeTest, StopSignalIsRecordedNotFatal) {
  const int status = in_child([] {
    std::raise(SIGTERM);
    if (stop_signal() != SIGTERM) _exit(91);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(canonical());
}

// The kernel's SIGPIPE for a write of the program's own leaves the run going (the write
// fails with EPIPE and says so); the same signal sent by another process stops it.
TEST_F(RawModeTest, OwnWriteToAClosedPipeIsNoStopASentSigpipeIs) {
  const int status = in_child([] {
    int fds[2];
    if (pipe(fds) != 0) _exit(92);
    close(fds[0]);
    if (write(fds[1], "x", 1) != -1 || errno != EPIPE) _exit(93);
    if (stop_signal() != 0) _exit(94);
    if (fork() == 0) {
      kill(getppid(), SIGPIPE);
      _exit(0);
    }
    for (int i = 0; i < 500 && stop_signal() == 0; ++i) usleep(10'000);
    if (stop_signal() != SIGPIPE) _exit(95);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(canonical());
}

TEST(SignalName, NamesAsKillSpellsThem) {
  EXPECT_EQ(signal_name(SIGUSR1), "SIGUSR1");
  EXPECT_EQ(signal_name(SIGPIPE), "SIGPIPE");
  EXPECT_EQ(signal_name(SIGRTMIN), "SIGRTMIN");
  EXPECT_EQ(signal_name(SIGRTMIN + 2), "SIGRTMIN+2");
}

}  // namespace
}  // namespace sim::console
