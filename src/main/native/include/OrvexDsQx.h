// The driver-station console: turns the control table "sim/DS_CONTROL" into the host's driver-station
// state, and ticks the match time while the robot is enabled.
//
// Threads: Initialize runs on the host's thread. The eight listeners run on the table library's
// dispatcher thread; the timing loop runs on a detached thread of its own. Every shared field is
// either atomic or guarded by modeMutex, as noted beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "quendle/Quendle.h"

enum OrvexDSQX_Mode : uint32_t {
  teleop = 0,
  auton = 1,
  test = 2,
};

class OrvexDSQX {
 public:
  /// Stops every later use of the object by the loop and by late listener callbacks, and waits for
  /// the uses in progress, before the fields are destroyed.
  ~OrvexDSQX();

  /// Builds the control table, publishes its defaults, registers the listeners, flushes and starts
  /// the loop thread. Runs once, on the host's thread.
  void Initialize();
  /// A peer wrote `isPressed` to the button of `mode`.
  void HandleModePress(OrvexDSQX_Mode mode, bool isPressed);
  /// Writes the mode panel back from the fields and flushes. Called with modeMutex held.
  void UpdateModeButtons();
  /// Sends the mode state to the host. Called with modeMutex held.
  void DoModeUpdate();
  /// Sends the alliance station to the host.
  void DoAllianceUpdate();
  /// The timing loop; runs on the loop thread until `running` is false.
  void LoopFunc();
  /// Hands pending table changes to the peers at once.
  void Flush();

  std::shared_ptr<quendle::Quendle> rootTable;      ///< "DS_CONTROL"; set by Initialize before any listener
  std::shared_ptr<quendle::Quendle> modeTable;      ///< its "mode" subtable
  std::shared_ptr<quendle::Quendle> allianceTable;  ///< its "alliance" subtable

  // The mode fields change only under modeMutex. currentMode and isEnabled are atomic because the
  // loop reads isEnabled without the lock.
  std::atomic<OrvexDSQX_Mode> currentMode{teleop};
  std::atomic<bool> isEnabled{false};
  bool lastIsEnabled = false;  ///< isEnabled at the previous host update; guarded by modeMutex
  bool isEstop = false;        ///< guarded by modeMutex

  std::atomic<bool> isAllianceRed{true};
  std::atomic<bool> running{false};
  std::atomic<double> currentMatchTime{0.0};  ///< ms of enabled ticks since the last enabling
  std::atomic<double> timingHz{50.0};         ///< always within [1, 100]
  std::atomic<double> allianceStation{1.0};   ///< always within [1, 3]

  std::thread loopThread;  ///< detached at once; holds no thread afterwards
  std::mutex modeMutex;    ///< guards the four mode fields
};
