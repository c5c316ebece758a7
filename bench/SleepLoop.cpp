// The floor of bench/idle_cpu.py: a thread that wakes every 20 ms and does nothing, as the plug-in's
// timing loop does at 50 Hz. Runs until it is killed.
#include <chrono>
#include <thread>

int main() {
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
