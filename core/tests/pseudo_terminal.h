// Runs a program the way a person at a terminal does: standard input,
// output and error on one pseudo-terminal. Tests of the command line use it
// for what only happens there (progress bars, the pause).
#ifndef CORE_TESTS_PSEUDO_TERMINAL_H_
#define CORE_TESTS_PSEUDO_TERMINAL_H_

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace orrisk_test {

struct TerminalRun {
  int status = -1;  // exit status; -1 when it did not exit (killed, or timed out)
  bool timed_out = false;
  std::string output;  // standard output and error as they reached the screen
};

// Runs `command` with /bin/sh on a new pseudo-terminal and types `input`
// (held by the terminal until the program reads it). The terminal echoes
// nothing and passes line ends through unchanged, so the output is the
// program's bytes. A program still running after `timeout_seconds` (one
// that waits for a key no one presses) is killed.
inline TerminalRun run_in_terminal(const std::string& command, const std::string& input = "",
                                   int timeout_seconds = 60) {
  TerminalRun run;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  termios mode;
  if (tcgetattr(slave, &mode) == 0) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &mode);
  }
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    close(master);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  if (child < 0) {
    close(master);
    return run;
  }
  if (!input.empty() && write(master, input.data(), input.size()) < 0) run.output = "(input not typed)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      run.timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    pollfd ready = {master, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    const ssize_t got = read(master, buffer, sizeof buffer);
    // Linux ends the master's reads with EIO once no one holds the slave.
    if (got <= 0) break;
    run.output.append(buffer, static_cast<size_t>(got));
  }
  close(master);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!run.timed_out && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace orrisk_test

#endif  // CORE_TESTS_PSEUDO_TERMINAL_H_
