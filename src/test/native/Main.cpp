// The plug-in's test binary runs each test in a process of its own. The plug-in sets up its global
// state once per process, by design, as a host loads it once; so when more than one test is selected
// (`build/bin/dsqx_test` by hand), the binary runs itself once per test, with a filter that names it,
// and sums up. One selected test (ctest's way), --gtest_list_tests and the runs it starts itself run
// in this process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Set in the environment of the runs this binary starts.
constexpr const char* kChild = "DSQX_TEST_IN_CHILD";

// Runs this binary with `args` and `more`; its exit code, 128 + a signal's number, or -1 if it could not be
// started. With `out`, its stdout goes there.
int Run(std::vector<std::string> args, const std::vector<std::string>& more, std::string* out = nullptr) {
  args.insert(args.end(), more.begin(), more.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  }
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    close(pipeFds[1]);
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
      if (n > 0) out->append(buffer, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    }
    close(pipeFds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The tests that `args` select, as GoogleTest itself lists them: "Suite." lines, then "  Test" lines
// (with "  # GetParam() = ..." after parameterized ones).
std::vector<std::string> SelectedTests(const std::vector<std::string>& args) {
  std::string listing;
  if (Run(args, {"--gtest_list_tests"}, &listing) != 0) return {};
  std::vector<std::string> tests;
  std::string suite;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find("  #"));
    if (line.starts_with("  ")) {
      tests.push_back(suite + line.substr(2));
    } else if (line.ends_with('.')) {
      suite = line;
    }
  }
  return tests;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv(kChild) || GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  setenv(kChild, "1", 1);
  const std::vector<std::string> tests = SelectedTests(args);
  if (tests.size() <= 1) return RUN_ALL_TESTS();

  std::vector<std::string> failed;
  for (const std::string& test : tests) {
    std::fflush(stdout);
    const int code = Run(args, {"--gtest_filter=" + test});  // the last filter given wins
    if (code != 0) failed.push_back(test + (code < 0 ? " (could not be started)" : " (exit " + std::to_string(code) + ")"));
  }
  std::printf("[==========] %zu tests, each in a process of its own\n", tests.size());
  for (const std::string& test : failed) std::printf("[  FAILED  ] %s\n", test.c_str());
  std::printf("%zu passed, %zu failed\n", tests.size() - failed.size(), failed.size());
  return failed.empty() ? EXIT_SUCCESS : EXIT_FAILURE;
}
