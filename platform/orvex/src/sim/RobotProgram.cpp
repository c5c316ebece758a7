#include "RobotProgram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stop_token>

namespace orvex::sim {
namespace {

// A stop request interrupts the wait at once; the timeout only bounds a wait that nothing else ends.
constexpr int32_t kWaitMs = 60'000;

constexpr const char* kStationNames[] = {"red 1", "red 2", "red 3", "blue 1", "blue 2", "blue 3"};

bool ValidStation(HAL_AllianceStationID id) {
  return id >= HAL_AllianceStationID_kRed1 && id <= HAL_AllianceStationID_kBlue3;
}

// The host's wall clock in milliseconds since the Unix epoch, as the message log's times are.
double WallClockMs() {
  using namespace std::chrono;
  return double(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool SameTime(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// One write per line, so that lines from other threads of the process never cut into it.
void WriteToStderr(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

RobotView ViewOf(const ORVEX_DriverStationRecord& record) {
  RobotView view;
  view.state.mode = record.test != 0         ? RobotMode::kTest
                    : record.autonomous != 0 ? RobotMode::kAuto
                                             : RobotMode::kTeleop;
  view.state.enabled = record.enabled != 0;
  view.state.eStop = record.eStop != 0;
  view.state.dsAttached = record.dsAttached != 0;
  view.state.fmsAttached = record.fmsAttached != 0;
  view.state.stationSet = record.allianceStationSet != 0;
  view.state.station = view.state.stationSet ? record.allianceStationId : 0;
  view.matchTime = record.matchTime;
  for (int j = 0; j < ORVEX_MAX_JOYSTICKS; ++j) {
    const ORVEX_JoystickState& in = record.joysticks[j];
    JoystickView& out = view.joysticks[j];
    out.axes.assign(in.axes, in.axes + std::clamp(in.axisCount, 0, ORVEX_MAX_JOYSTICK_AXES));
    for (int b = 0; b < std::clamp(in.buttonCount, 0, ORVEX_MAX_JOYSTICK_BUTTONS); ++b) out.buttons.push_back((in.buttons >> b) & 1u);
    out.povs.assign(in.povs, in.povs + std::clamp(in.povCount, 0, ORVEX_MAX_JOYSTICK_POVS));
  }
  return view;
}

const char* ModeName(RobotMode mode) {
  switch (mode) {
    case RobotMode::kAuto:
      return "auto";
    case RobotMode::kTest:
      return "test";
    case RobotMode::kTeleop:
      break;
  }
  return "teleop";
}

std::string StationName(const RobotState& state) {
  if (!state.stationSet) return "none";
  if (!ValidStation(state.station)) return "invalid " + std::to_string(state.station);
  return kStationNames[state.station];
}

std::string RobotLine(const RobotState& state) {
  std::string line = "robot: ";
  line += state.mode == RobotMode::kAuto ? "autonomous" : ModeName(state.mode);
  line += state.enabled ? " enabled" : " disabled";
  if (state.eStop) line += ", e-stop";
  if (!state.stationSet) {
    line += ", no station";
  } else if (!ValidStation(state.station)) {
    line += ", invalid station " + std::to_string(state.station);
  } else {
    line += ", " + StationName(state);
  }
  if (state.dsAttached) line += ", ds attached";
  if (state.fmsAttached) line += ", fms attached";
  return line;
}

std::string JoystickLine(int joystick, const JoystickView& view) {
  return "robot: joystick " + std::to_string(joystick) + (view.InUse() ? " in use" : " no longer in use");
}

RobotProgram::RobotProgram(quendle::QuendleInstance instance, LineSink sink,
                           std::chrono::milliseconds heartbeatPeriod, double matchTimeStepMs)
    : instance_(instance),
      sink_(sink ? std::move(sink) : LineSink(WriteToStderr)),
      matchTimeStepMs_(matchTimeStepMs),
      heartbeatPeriod_(std::max(heartbeatPeriod, std::chrono::milliseconds(1))) {
  const auto robot = instance_.GetTable("sim")->GetSubTable("robot");
  mode_ = robot->GetEntry("mode");
  enabled_ = robot->GetEntry("enabled?");
  eStop_ = robot->GetEntry("estop?");
  dsAttached_ = robot->GetEntry("ds_attached?");
  fmsAttached_ = robot->GetEntry("fms_attached?");
  station_ = robot->GetEntry("station");
  matchTime_ = robot->GetEntry("match_time");
  running_ = robot->GetEntry("program_running?");
  tick_ = robot->GetEntry("program_tick");
  const auto joysticks = robot->GetSubTable("joysticks");
  for (int j = 0; j < ORVEX_MAX_JOYSTICKS; ++j) {
    const auto joystick = joysticks->GetSubTable(std::to_string(j));
    joysticks_[j] = {joystick->GetEntry("axes"), joystick->GetEntry("buttons"), joystick->GetEntry("povs")};
  }
  joysticksInUse_ = robot->GetEntry("joysticks_in_use");
}

// The heartbeat costs one wake and one small update a period, whatever the robot does: a peer judges
// the program alive by when it last received "program_tick", never by comparing its clock with ours.
void RobotProgram::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  ORVEX_DriverStationRecord record;
  ORVEX_GetDriverStationRecord(&record);
  running_.ForceSetBoolean(true);
  tick_.ForceSetDouble(WallClockMs());
  Report(ViewOf(record));
  instance_.Flush();
  Clock::time_point nextBeat = Clock::now() + heartbeatPeriod_;
  {
    // After the first copy of the record: a stop requested from here on ends the wait, even one that
    // starts only after the request.
    const std::stop_callback interrupt(stop, [] { ORVEX_InterruptDriverStationWaits(); });
    // Announcements that change nothing (the timing loop's ticks while disabled), and those of an
    // enabled robot's match time within one step, leave this thread asleep until the next beat.
    while (!stop.stop_requested()) {
      const auto untilBeat = std::chrono::ceil<std::chrono::milliseconds>(nextBeat - Clock::now()).count();
      const auto waitMs = static_cast<int32_t>(std::clamp<decltype(untilBeat)>(untilBeat, 0, kWaitMs));
      const bool changed = ORVEX_WaitForDriverStationStep(&record, matchTimeStepMs_, waitMs, &record) != 0;
      bool wrote = changed && Report(ViewOf(record));
      if (const Clock::time_point now = Clock::now(); now >= nextBeat) {
        tick_.ForceSetDouble(WallClockMs());
        nextBeat = now + heartbeatPeriod_;
        wrote = true;
      }
      if (wrote) instance_.Flush();
    }
  }
  running_.ForceSetBoolean(false);
  instance_.Flush();
}

// Writes only what changed since the last report (everything the first time), with ForceSet* so that
// the robot's view replaces whatever a peer wrote there; the caller flushes it to the peers.
bool RobotProgram::Report(const RobotView& view) {
  const RobotState& now = view.state;
  const bool first = !last_;
  const bool timeChanged = first || !SameTime(last_->matchTime, view.matchTime);
  const bool joysticksChanged = first || last_->joysticks != view.joysticks;
  if (!first && last_->state == now && !timeChanged && !joysticksChanged) return false;

  const auto changed = [&](auto RobotState::*field) { return first || last_->state.*field != now.*field; };
  if (first || last_->state != now) {
    const std::string line = RobotLine(now);
    sink_(line);
    instance_.PostLog(line);  // for the driver, on every peer's screen
  }
  if (changed(&RobotState::mode)) mode_.ForceSetString(ModeName(now.mode));
  if (changed(&RobotState::enabled)) enabled_.ForceSetBoolean(now.enabled);
  if (changed(&RobotState::eStop)) eStop_.ForceSetBoolean(now.eStop);
  if (changed(&RobotState::dsAttached)) dsAttached_.ForceSetBoolean(now.dsAttached);
  if (changed(&RobotState::fmsAttached)) fmsAttached_.ForceSetBoolean(now.fmsAttached);
  if (changed(&RobotState::stationSet) || changed(&RobotState::station)) {
    station_.ForceSetString(StationName(now));
  }
  if (timeChanged) matchTime_.ForceSetDouble(view.matchTime);
  if (joysticksChanged) ReportJoysticks(view, first);
  last_ = view;
  return true;
}

// Each kind of a joystick that changed is one array write; a line only when a joystick starts or stops
// being used, never for a frame.
void RobotProgram::ReportJoysticks(const RobotView& view, bool first) {
  int inUse = 0;
  for (int j = 0; j < ORVEX_MAX_JOYSTICKS; ++j) {
    const JoystickView& now = view.joysticks[j];
    const JoystickView* before = first ? nullptr : &last_->joysticks[j];
    inUse += now.InUse() ? 1 : 0;
    if (before && before->InUse() != now.InUse()) {
      const std::string line = JoystickLine(j, now);
      sink_(line);
      instance_.PostLog(line);
    }
    if (!before || before->axes != now.axes) joysticks_[j].axes.SetValue(quendle::Value::MakeDoubleArray(now.axes), true);
    if (!before || before->buttons != now.buttons) {
      joysticks_[j].buttons.SetValue(quendle::Value::MakeBooleanArray(now.buttons), true);
    }
    if (!before || before->povs != now.povs) joysticks_[j].povs.SetValue(quendle::Value::MakeDoubleArray(now.povs), true);
  }
  if (first || joysticksInUse_.GetValue()->type() != QX_DOUBLE || joysticksInUse_.GetValue()->GetDouble() != inUse) {
    joysticksInUse_.ForceSetDouble(inUse);
  }
}

}  // namespace orvex::sim
