// The floor of bench/idle_cpu.py and bench/enabled_cpu.py: a thread that wakes every N ms (20 by
// default) and does nothing, as the plug-in's timing loop does at 1000 / N Hz. Runs until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  long ms = 20;
  if (argc > 2 || (argc == 2 && (ms = std::strtol(argv[1], nullptr, 10)) <= 0)) {
    std::fprintf(stderr, "usage: dsqx_sleep_loop [PERIOD_MS]  (a whole number above 0; 20 by default)\n");
    return 2;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
