// A host process for tests that must end a process or starve it of threads around the plug-in:
//   dsqx_stress_host exit-under-load PLUGIN MILLISECONDS STOP_TABLE_FIRST
//     starts the plug-in at 100 Hz, enabled, with two peers writing as fast as they can, and returns
//     from main after MILLISECONDS (stopping the table library first if STOP_TABLE_FIRST is 1).
//   dsqx_stress_host no-threads PLUGIN
//     calls the entry point while no new thread can be started; exits with its result (77: the
//     machine cannot take away threads from this process, so the test cannot run).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ExtensionLoader.h"
#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace {

ORVEX_InitExtensionFn Load(const char* path) {
  const orvex::sim::OpenedExtension plugin = orvex::sim::OpenExtension(path);
  if (!plugin.error.empty()) {
    std::fprintf(stderr, "%s\n", plugin.error.c_str());
    std::exit(2);
  }
  return plugin.init;
}

void Write(quendle::QuendleInstance instance, const char* name, std::shared_ptr<quendle::Value> value) {
  // A full dispatcher queue refuses writes; that is part of the load.
  (void)quendle::PeerWrite(instance, name, std::move(value));
}

int ExitUnderLoad(const char* path, int ms, bool stopTableFirst) {
  quendle::QuendleInstance instance = quendle::QuendleInstance::GetDefault();
  ORVEX_InitExtensionFn init = Load(path);
  // The plug-in's log lines are not what this host checks.
  std::freopen("/dev/null", "w", stdout);
  if (init() != 0) return 3;
  Write(instance, "/sim/DS_CONTROL/timing_hz", quendle::Value::MakeDouble(100));
  Write(instance, "/sim/DS_CONTROL/mode/enabled?", quendle::Value::MakeBoolean(true));
  for (int peer = 0; peer < 2; ++peer) {
    // Detached and never joined: they write until the process is gone.
    std::thread([instance, peer] {
      for (unsigned i = 0;; ++i) {
        const bool on = (i + peer) % 2;
        Write(instance, "/sim/DS_CONTROL/mode/enabled?", quendle::Value::MakeBoolean(on));
        Write(instance, "/sim/DS_CONTROL/mode/auto?", quendle::Value::MakeBoolean(on));
        Write(instance, "/sim/DS_CONTROL/mode/estop?", quendle::Value::MakeBoolean(i % 5 == 0));
        Write(instance, "/sim/DS_CONTROL/alliance/station", quendle::Value::MakeDouble(i % 4));
        Write(instance, "/sim/DS_CONTROL/alliance/red?", quendle::Value::MakeBoolean(on));
        Write(instance, "/sim/DS_CONTROL/timing_hz", quendle::Value::MakeDouble(on ? 100 : 90));
      }
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (stopTableFirst) instance.Stop();
  return 0;
}

int NoThreads(const char* path) {
  quendle::QuendleInstance::GetDefault();  // the library's own threads start before the limit
  ORVEX_InitExtensionFn init = Load(path);
  // Root is exempt from the process limit, so give up root first.
  if (geteuid() == 0 && setuid(65534) != 0) {
    std::perror("setuid");
    return 77;
  }
  rlimit saved{};
  getrlimit(RLIMIT_NPROC, &saved);
  rlimit none = saved;
  none.rlim_cur = 0;
  if (setrlimit(RLIMIT_NPROC, &none) != 0) {
    std::perror("setrlimit");
    return 77;
  }
  const int32_t result = init();
  setrlimit(RLIMIT_NPROC, &saved);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit-under-load" && argc == 5) {
    return ExitUnderLoad(argv[2], std::atoi(argv[3]), std::string(argv[4]) == "1");
  }
  if (mode == "no-threads" && argc == 3) return NoThreads(argv[2]);
  std::fprintf(stderr,
               "usage: dsqx_stress_host exit-under-load PLUGIN MILLISECONDS 0|1\n"
               "       dsqx_stress_host no-threads PLUGIN\n");
  return 2;
}
