/*
 * Runs a child process with its stdout and stderr on pipes, each drained by its own thread into a
 * string. The readers append under mutex_ and signal changed_, on which the output waits test
 * their condition again. Wait polls for the child's end, joins both readers and then stores
 * status_, so later calls answer from the stored result. The destructor uses status_ to tell
 * whether the child still has to be killed and reaped.
 */
#include "orvex/testing/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orvex::testing {

Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env, OutputLimits limits) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; only the copies made as
  // descriptors 1 and 2 stay open there.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // try_emplace leaves an existing key alone, so the caller's entries win over the inherited
    // ones.
    if (eq != std::string::npos) env.try_emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  std::vector<char*> args, envp;
  // These pointers refer into argv and envStrings, which must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // An ignored SIGPIPE would be inherited; the child must show what it does on its own.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // Returns the error number instead of setting errno, and does not search PATH.
  const int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the readers would never see the end of the output.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  outReader_ = std::thread([this, fd = out[0], lines = limits.stdoutLines] { Read(fd, out_, lines); });
  errReader_ = std::thread([this, fd = err[0], lines = limits.stderrLines] { Read(fd, err_, lines); });
}

Subprocess::~Subprocess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

void Subprocess::Read(int fd, std::string& into, std::optional<std::size_t> lines) {
  char buffer[4096];
  std::size_t seen = 0;
  bool done = lines == std::size_t{0};
  while (!done) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t take = static_cast<size_t>(n);
    if (lines) {
      for (std::size_t i = 0; i < take; ++i) {
        // With a limit of 1, the bytes "a\nb" are cut after the newline and "a\n" is kept.
        if (buffer[i] == '\n' && ++seen == *lines) {
          take = i + 1;
          done = true;
          break;
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      into.append(buffer, take);
    }
    changed_.notify_all();
  }
  close(fd);
}

std::string Subprocess::Stdout() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Subprocess::Stderr() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Subprocess::WaitForOutput(
    const std::function<bool(const std::string&, const std::string&)>& ready,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ready(out_, err_); });
}

bool Subprocess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForOutput(
      [&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
      timeout);
}

void Subprocess::Signal(int signal) const { kill(pid_, signal); }

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (!status_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        outReader_.join();
        errReader_.join();
        // Negative, so it cannot be mistaken for an exit code, and later calls return nothing
        // again.
        status_ = -1;
        return std::nullopt;
      }
      // Polling a child's exit has no condition to wait on short of SIGCHLD handling.
      poll(nullptr, 0, 10);
    }
    outReader_.join();
    errReader_.join();
    // A child ended by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  if (*status_ < 0) return std::nullopt;
  return status_;
}

}  // namespace orvex::testing
