// The host's robot program: it follows the driver-station record (orvex/DriverStationRecord.h), writes a
// line to stderr on every change of what it sees and posts the same line to the table's message log,
// and publishes what it sees under "/sim/robot".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "orvex/DriverStationRecord.h"
#include "quendle/Quendle.h"

namespace orvex::sim {

/// The prefix of every entry the robot program publishes; peers may only read these.
inline constexpr const char* kRobotView = "/sim/robot/";

/// The match time is published when it reaches another tenth of a second (and with every other change):
/// the step at which peers show it. The timing loop's ticks in between wake nobody.
inline constexpr double kMatchTimeStepMs = 100;

/// How often the robot program says it still runs ("program_tick"): often enough for a peer to see
/// within a few seconds that it has stopped, rarely enough to cost nothing next to the timing loop.
inline constexpr std::chrono::milliseconds kHeartbeatPeriod{1000};

enum class RobotMode { kTeleop, kAuto, kTest };

/// What the robot acts on; a change of any of these is reported with a line.
struct RobotState {
  RobotMode mode = RobotMode::kTeleop;
  bool enabled = false;
  bool eStop = false;
  bool dsAttached = false;
  bool fmsAttached = false;
  bool stationSet = false;
  HAL_AllianceStationID station = 0;  ///< meaningful only when stationSet
  bool operator==(const RobotState&) const = default;
};

/// What the robot sees of one joystick: its axes, buttons (button 1 first) and POV hats in use.
struct JoystickView {
  std::vector<double> axes;
  std::vector<bool> buttons;
  std::vector<double> povs;
  bool InUse() const { return !axes.empty() || !buttons.empty() || !povs.empty(); }
  bool operator==(const JoystickView&) const = default;
};

/// Everything the robot sees: its state, the last match time it received (in ms, not interpreted) and
/// its joysticks.
struct RobotView {
  RobotState state;
  double matchTime = 0;
  std::array<JoystickView, ORVEX_MAX_JOYSTICKS> joysticks;
};

/// The test flag wins over the autonomous flag; with neither the robot is teleoperated.
RobotView ViewOf(const ORVEX_DriverStationRecord& record);

/// "teleop", "auto" or "test": the "mode" entry.
const char* ModeName(RobotMode mode);
/// "red 1" ... "blue 3", "none" before any station arrived, "invalid N" for an id outside 0 to 5:
/// the "station" entry.
std::string StationName(const RobotState& state);
/// The robot line, e.g. "robot: autonomous enabled, e-stop, blue 3, ds attached".
std::string RobotLine(const RobotState& state);
/// The line of a joystick that starts or stops being used: "robot: joystick 0 in use", "robot: joystick
/// 0 no longer in use". Its counts are not said: a new device's axes, buttons and POVs come in writes of
/// their own, and the first may be all the robot has seen of it yet.
std::string JoystickLine(int joystick, const JoystickView& view);

class RobotProgram {
 public:
  /// Receives each robot line, without an end of line.
  using LineSink = std::function<void(const std::string& line)>;

  /// Publishes into `instance` and posts each line to its message log; lines also go to `sink`,
  /// stderr by default. The heartbeat ("program_tick") is rewritten once every `heartbeatPeriod`; the
  /// match time alone is published when it enters another step of `matchTimeStepMs` (not above 0: at
  /// every change).
  explicit RobotProgram(quendle::QuendleInstance instance, LineSink sink = {},
                        std::chrono::milliseconds heartbeatPeriod = kHeartbeatPeriod,
                        double matchTimeStepMs = kMatchTimeStepMs);

  /// Says that the program runs ("program_running?" true), reports and publishes what the robot sees
  /// now, then follows every new-data announcement that changes the record (the match time at its
  /// step), and beats once a heartbeat period, until `stop` is requested (which ends the wait at once);
  /// then says that it no longer runs. Runs on the calling thread: the host's main thread in orvex-sim.
  void Run(std::stop_token stop);

 private:
  /// Writes what changed since the last report; returns whether it wrote anything.
  bool Report(const RobotView& view);
  void ReportJoysticks(const RobotView& view, bool first);

  // A joystick's entries: "/sim/robot/joysticks/N/axes" (double[]), ".../buttons" (boolean[]), ".../povs"
  // (double[]).
  struct JoystickEntries {
    quendle::QuendleEntry axes, buttons, povs;
  };

  quendle::QuendleInstance instance_;
  LineSink sink_;
  const double matchTimeStepMs_;
  quendle::QuendleEntry mode_;
  quendle::QuendleEntry enabled_;
  quendle::QuendleEntry eStop_;
  quendle::QuendleEntry dsAttached_;
  quendle::QuendleEntry fmsAttached_;
  quendle::QuendleEntry station_;
  quendle::QuendleEntry matchTime_;
  quendle::QuendleEntry running_;
  quendle::QuendleEntry tick_;
  std::chrono::milliseconds heartbeatPeriod_;
  std::array<JoystickEntries, ORVEX_MAX_JOYSTICKS> joysticks_;
  quendle::QuendleEntry joysticksInUse_;  // "/sim/robot/joysticks_in_use": how many of the six are in use
  std::optional<RobotView> last_;  // what was last reported and published; only Run's thread uses it
};

}  // namespace orvex::sim
