// The robot program in-process: driven through liborvex's setters, observed through its lines and
// through what its flushes deliver to the peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RobotProgram.h"
#include "dsqx/testing/Deadline.h"
#include "dsqx/testing/ThreadWakes.h"
#include "orvex/DriverStation.h"
#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace {

using namespace std::chrono_literals;

// Collects the robot's lines and, per entry, the value the latest flush delivered.
class Observer : public quendle::FlushReceiver {
 public:
  using Flushed = std::map<std::string, std::shared_ptr<quendle::Value>>;

  // Entries that a flush does not carry keep the value of an earlier one, so flushed_ grows into
  // the whole picture although a single flush may hold just a few changes. The count goes up per
  // change in the list.
  void OnFlush(const std::vector<quendle::EntryInfo>& changes) override {
    {
      std::lock_guard lock(mutex_);
      for (const quendle::EntryInfo& change : changes) {
        flushed_[change.name] = change.value;
        ++flushes_[change.name];
      }
    }
    // Notified after the lock is released, so a woken waiter can take mutex_ at once.
    changed_.notify_all();
  }

  void OnLine(const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    changed_.notify_all();
  }

  // The condition is tested before the first sleep, so a state reached earlier counts, and false
  // means it still did not hold after 10 seconds. `ready` runs with mutex_ held: it must use its
  // two arguments and not call Lines, Flushes or Describe, which would lock the same non-recursive
  // mutex again.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&, const Flushed&)>& ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return ready(lines_, flushed_); });
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  /// Waits until `count` flushes have carried entry `name`.
  bool WaitForFlushes(const std::string& name, int count) {
    std::unique_lock lock(mutex_);
    // The lookup with [] enters a count of 0 for a name not yet flushed, so waiting for an entry
    // that does not exist yet works.
    return changed_.wait_for(lock, 10s, [&] { return flushes_[name] >= count; });
  }

  /// How many flushes carried entry `name`, and the value the latest one carried (null if none).
  std::pair<int, std::shared_ptr<quendle::Value>> Flushes(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto count = flushes_.find(name);
    const auto value = flushed_.find(name);
    // Both halves are read under one lock, so the count and the value belong to the same moment.
    return {count == flushes_.end() ? 0 : count->second, value == flushed_.end() ? nullptr : value->second};
  }

  // Text for failed assertions. Values other than booleans, doubles and strings, such as the
  // joystick arrays, appear with their type name alone.
  std::string Describe() const {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    for (const std::string& line : lines_) out << "line: " << line << '\n';
    for (const auto& [name, value] : flushed_) {
      out << name << " = " << quendle::TypeName(value->type()) << ' ';
      if (value->IsBoolean()) out << value->GetBoolean();
      if (value->IsDouble()) out << value->GetDouble();
      if (value->IsString()) out << '"' << value->GetString() << '"';
      out << '\n';
    }
    return out.str();
  }

 private:
  mutable std::mutex mutex_;  // guards lines_, flushed_, flushes_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  Flushed flushed_;
  std::map<std::string, int> flushes_;
};

// Every field of the record, and what the robot must show for it.
struct Step {
  // Mode, station name and line are spelled out by hand in each step instead of being derived from
  // the flags, so they check the robot's own wording. Initializers must name the fields in this
  // order, as designated initializers require.
  bool autonomous = false, test = false, enabled = false, eStop = false;
  bool dsAttached = false, fmsAttached = false;
  HAL_AllianceStationID station = HAL_AllianceStationID_kRed1;
  double matchTime = 0;
  std::string mode{};
  std::string stationName{};
  std::string line{};  ///< empty: no line expected
};

// Stores the record without announcing it. A running robot is told by the
// ORVEX_NotifyDriverStationNewData call that the tests make afterwards.
void Apply(const Step& s) {
  ORVEX_SetDriverStationAutonomous(s.autonomous);
  ORVEX_SetDriverStationTest(s.test);
  ORVEX_SetDriverStationEnabled(s.enabled);
  ORVEX_SetDriverStationEStop(s.eStop);
  ORVEX_SetDriverStationDsAttached(s.dsAttached);
  ORVEX_SetDriverStationFmsAttached(s.fmsAttached);
  ORVEX_SetDriverStationAllianceStationId(s.station);
  ORVEX_SetDriverStationMatchTime(s.matchTime);
}

// Compares the values themselves, not the pointers. An entry that was never flushed gives false,
// so the check can be repeated inside a wait until the entry arrives.
bool Is(const Observer::Flushed& flushed, const std::string& name, const quendle::Value& expected) {
  const auto it = flushed.find("/sim/robot/" + name);
  return it != flushed.end() && *it->second == expected;
}

// Leaves out s.line, which callers compare separately. The match time must be equal exactly,
// without a tolerance.
bool Shows(const Observer::Flushed& f, const Step& s) {
  return Is(f, "mode", *quendle::Value::MakeString(s.mode)) &&
         Is(f, "enabled?", *quendle::Value::MakeBoolean(s.enabled)) &&
         Is(f, "estop?", *quendle::Value::MakeBoolean(s.eStop)) &&
         Is(f, "ds_attached?", *quendle::Value::MakeBoolean(s.dsAttached)) &&
         Is(f, "fms_attached?", *quendle::Value::MakeBoolean(s.fmsAttached)) &&
         Is(f, "station", *quendle::Value::MakeString(s.stationName)) &&
         Is(f, "match_time", *quendle::Value::MakeDouble(s.matchTime));
}

class RobotProgramTest : public ::testing::Test {
 protected:
  // Registered before any robot starts, so that the flush made at its start is counted too.
  void SetUp() override { quendle::AddFlushReceiver(instance_, &observer_); }

  // A failed ASSERT leaves the test body early with the robot still running, so it is stopped here
  // if the test did not do it. The order matters: first the thread that publishes, then the
  // receiver, then the instance both of them used.
  void TearDown() override {
    if (robot_.joinable()) {
      robot_.request_stop();
      robot_.join();
    }
    quendle::RemoveFlushReceiver(instance_, &observer_);
    instance_.Stop();
  }

  // A heartbeat of an hour: no beat but the first comes while a test runs.
  void StartRobot(std::chrono::milliseconds heartbeat = 1h) {
    // A second start needs StopRobot first: this assignment destroys the previous program, which a
    // thread still inside Run would be using.
    program_ = std::make_unique<orvex::sim::RobotProgram>(
        instance_, [this](const std::string& line) { observer_.OnLine(line); }, heartbeat);
    // std::jthread passes its own stop token to the lambda, which is how request_stop reaches Run.
    robot_ = std::jthread([this](std::stop_token stop) {
      // Stored before Run begins, so once a test has seen a line or a flush from the robot, the id
      // is there for WaitUntilAsleep.
      robotThread_ = dsqx::testing::CurrentThreadId();
      program_->Run(stop);
    });
  }

  // Joining leaves robot_ not joinable, so TearDown skips it and StartRobot may be called again.
  void StopRobot() {
    robot_.request_stop();
    robot_.join();
  }

  // Without a periodic flush, only the robot's own Flush() calls reach the observer.
  quendle::QuendleInstance instance_ = quendle::QuendleInstance::Create({.flushPeriod = 0ms});
  Observer observer_;
  // Declared after observer_, so it is destroyed before the observer that its line callback writes
  // to.
  std::unique_ptr<orvex::sim::RobotProgram> program_;
  std::jthread robot_;
  std::atomic<pid_t> robotThread_{0};
};

TEST_F(RobotProgramTest, PublishesWhatItSeesAtStartOverPeersValues) {
  // Both values have the wrong type on purpose, a number for the mode and a string for the flag,
  // so the robot has to replace the type as well as the value.
  ASSERT_TRUE(quendle::PeerWrite(instance_, "/sim/robot/mode", quendle::Value::MakeDouble(5)).ok());
  ASSERT_TRUE(quendle::PeerWrite(instance_, "/sim/robot/enabled?", quendle::Value::MakeString("yes")).ok());
  const Step start{.autonomous = true, .enabled = true, .station = HAL_AllianceStationID_kRed3,
                   .matchTime = 15, .mode = "auto", .stationName = "red 3",
                   .line = "robot: autonomous enabled, red 3"};
  // Set before the start and not announced: the robot has to read the record by itself when it
  // begins.
  Apply(start);

  StartRobot();
  EXPECT_TRUE(observer_.WaitFor([&](const auto& lines, const auto& flushed) {
    return lines == std::vector<std::string>{start.line} && Shows(flushed, start);
  })) << observer_.Describe();
  // Reads the table directly, since the observer shows only what the flushes carried.
  EXPECT_EQ(*instance_.GetEntry("/sim/robot/mode").GetValue(), *quendle::Value::MakeString("auto"));
  EXPECT_EQ(*instance_.GetEntry("/sim/robot/enabled?").GetValue(), *quendle::Value::MakeBoolean(true));
}

TEST_F(RobotProgramTest, FollowsEachChangeWithOneLineButNotMatchTime) {
  StartRobot();
  // The setters take no instance, so this first line may describe a record left by an earlier test
  // in the process. It is therefore only counted here and taken over into expectedLines below.
  ASSERT_TRUE(observer_.WaitFor([](const auto& lines, const auto&) { return lines.size() == 1; }));
  // The second step changes nothing but the match time, from 0 to 140, and expects no line. The
  // third sets autonomous and test together, and test wins. The fourth uses station 9, which must
  // be shown as invalid with its number. The last changes station and time at once and gets a
  // single line.
  const std::vector<Step> steps = {
      {.autonomous = true, .enabled = true, .dsAttached = true, .station = HAL_AllianceStationID_kRed2,
       .mode = "auto", .stationName = "red 2", .line = "robot: autonomous enabled, red 2, ds attached"},
      {.autonomous = true, .enabled = true, .dsAttached = true, .station = HAL_AllianceStationID_kRed2,
       .matchTime = 140, .mode = "auto", .stationName = "red 2"},
      {.autonomous = true, .test = true, .eStop = true, .dsAttached = true, .fmsAttached = true,
       .station = HAL_AllianceStationID_kBlue3, .matchTime = 140, .mode = "test", .stationName = "blue 3",
       .line = "robot: test disabled, e-stop, blue 3, ds attached, fms attached"},
      {.enabled = true, .station = 9, .matchTime = 140, .mode = "teleop", .stationName = "invalid 9",
       .line = "robot: teleop enabled, invalid station 9"},
      {.enabled = true, .station = HAL_AllianceStationID_kBlue1, .matchTime = 160.5, .mode = "teleop",
       .stationName = "blue 1", .line = "robot: teleop enabled, blue 1"},
  };
  std::vector<std::string> expectedLines = observer_.Lines();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = steps[i];
    // For a step without a line, the last expected line stays that of the step before, so the wait
    // below then depends on the published values alone.
    if (!step.line.empty()) expectedLines.push_back(step.line);
    Apply(step);
    ORVEX_NotifyDriverStationNewData();
    ASSERT_TRUE(observer_.WaitFor([&](const auto& lines, const auto& flushed) {
      return lines.back() == expectedLines.back() && Shows(flushed, step);
    })) << observer_.Describe();
  }
  // The waits looked only at the last line; comparing the whole list also finds a line that was
  // repeated or came in between.
  EXPECT_EQ(observer_.Lines(), expectedLines);
  // The same lines, in the same order, went to the table's message log for the peers.
  std::vector<std::string> posted;
  for (const quendle::LogLine& line : instance_.GetLog()) posted.push_back(line.text);
  EXPECT_EQ(posted, expectedLines);
}

TEST_F(RobotProgramTest, SleepsThroughAnnouncementsThatChangeNothing) {
  const Step quiet{.station = HAL_AllianceStationID_kBlue2, .matchTime = 80, .mode = "teleop",
                   .stationName = "blue 2", .line = "robot: teleop disabled, blue 2"};
  Apply(quiet);
  ORVEX_NotifyDriverStationNewData();
  StartRobot();
  ASSERT_TRUE(observer_.WaitFor([&](const auto& lines, const auto& flushed) {
    return lines == std::vector<std::string>{quiet.line} && Shows(flushed, quiet);
  })) << observer_.Describe();
  // The timing loop of a disabled robot: the same data announced tick after tick.
  auto asleep = dsqx::testing::WaitUntilAsleep(robotThread_);
  // From here the robot is blocked in its wait, so the count taken next is a steady starting
  // point.
  ASSERT_TRUE(asleep);
  // A thread that wakes and goes back to waiting adds a voluntary context switch, so an unchanged
  // count means it slept on.
  const long switches = asleep->voluntarySwitches;
  for (int tick = 0; tick < 20; ++tick) {
    Apply(quiet);
    ORVEX_NotifyDriverStationNewData();
    // Waiting for sleep after each announcement lets a wake-up that it caused finish and show in
    // the count.
    asleep = dsqx::testing::WaitUntilAsleep(robotThread_);
    ASSERT_TRUE(asleep);
  }
  // One comparison covers all 20 ticks, because the count can only grow.
  EXPECT_EQ(asleep->voluntarySwitches, switches) << "the robot program woke for data that had not changed";

  // A change still reaches it.
  Step enabled = quiet;
  enabled.enabled = true;
  enabled.line = "robot: teleop enabled, blue 2";
  Apply(enabled);
  ORVEX_NotifyDriverStationNewData();
  EXPECT_TRUE(observer_.WaitFor([&](const auto& lines, const auto& flushed) {
    return lines.back() == enabled.line && Shows(flushed, enabled);
  })) << observer_.Describe();
}

// Each frame is seen and published as arrays; a line only when a joystick starts or stops being used.
TEST_F(RobotProgramTest, PublishesEachJoystickFrameAndALineOnlyWhenItsUseChanges) {
  StartRobot();
  ASSERT_TRUE(observer_.WaitFor([](const auto& lines, const auto& flushed) {
    // Joystick 5 is never set in this test, yet its axes must appear, as an empty array.
    return lines.size() == 1 && Is(flushed, "joysticks_in_use", *quendle::Value::MakeDouble(0)) &&
           Is(flushed, "joysticks/5/axes", *quendle::Value::MakeDoubleArray({}));
  })) << observer_.Describe();
  // Lines from the start are cut off by this count, so the comparison at the end sees only what
  // the joystick caused.
  const std::size_t linesAtStart = observer_.Lines().size();
  const int16_t povs[1] = {90};
  // Bit 0 is the first button: 0b101 with a count of 3 must be published as true, false, true.
  ORVEX_SetJoystickButtons(2, 0b101, 3);
  ORVEX_SetJoystickPOVs(2, povs, 1);
  // The first frame has its axes at 0 and the joystick must still count as in use, so it is having
  // controls that matters, not moving them.
  for (const float x : {0.0f, 0.25f, -0.5f, 1.0f}) {
    const float axes[2] = {x, -x};
    ORVEX_SetJoystickAxes(2, axes, 2);
    ORVEX_NotifyDriverStationNewData();
    ASSERT_TRUE(observer_.WaitFor([&](const auto&, const auto& flushed) {
      return Is(flushed, "joysticks/2/axes", *quendle::Value::MakeDoubleArray({x, -x})) &&
             Is(flushed, "joysticks/2/buttons", *quendle::Value::MakeBooleanArray({true, false, true})) &&
             Is(flushed, "joysticks/2/povs", *quendle::Value::MakeDoubleArray({90})) &&
             Is(flushed, "joysticks_in_use", *quendle::Value::MakeDouble(1));
    })) << observer_.Describe();
  }
  // With no axes, buttons or POVs left, the joystick counts as unused again.
  ORVEX_SetJoystickAxes(2, nullptr, 0);
  ORVEX_SetJoystickButtons(2, 0, 0);
  ORVEX_SetJoystickPOVs(2, nullptr, 0);
  ORVEX_NotifyDriverStationNewData();
  ASSERT_TRUE(observer_.WaitFor([&](const auto&, const auto& flushed) {
    return Is(flushed, "joysticks_in_use", *quendle::Value::MakeDouble(0)) &&
           Is(flushed, "joysticks/2/povs", *quendle::Value::MakeDoubleArray({}));
  })) << observer_.Describe();
  const std::vector<std::string> lines = observer_.Lines();
  // Four frames and the removal give exactly two lines, one for each change of use.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + linesAtStart, lines.end()),
            (std::vector<std::string>{"robot: joystick 2 in use",
                                      "robot: joystick 2 no longer in use"}));
}

// An enabled robot's match time ticks every 20 ms; peers show tenths of a second. The robot program
// sleeps through the ticks within a tenth, publishes the tick that reaches the next one, and publishes
// the exact time with any other change.
TEST_F(RobotProgramTest, PublishesTheMatchTimeAtItsStepAndWithEveryOtherChange) {
  Step tick{.enabled = true, .station = HAL_AllianceStationID_kBlue2, .matchTime = 0, .mode = "teleop",
            .stationName = "blue 2", .line = "robot: teleop enabled, blue 2"};
  Apply(tick);
  ORVEX_NotifyDriverStationNewData();
  StartRobot();
  ASSERT_TRUE(observer_.WaitFor([&](const auto&, const auto& flushed) { return Shows(flushed, tick); }))
      << observer_.Describe();
  // Announces every 20 ms tick up to and including `until`, and leaves `tick` at the last one, so
  // that later checks compare with the newest time.
  const auto ticksTo = [&](double until) {
    for (; tick.matchTime < until;) {
      tick.matchTime += 20;
      Apply(tick);
      ORVEX_NotifyDriverStationNewData();
    }
  };
  // In the first round the ticks 20, 40, 60 and 80 must leave the robot asleep, and 100 must be
  // published. The next round goes on from there with 120 to 180, then 200.
  for (const double step : {100.0, 200.0, 300.0}) {
    SCOPED_TRACE("up to " + std::to_string(step));
    // Taken after the previous publication has settled, so its own switches do not count against
    // the ticks that follow.
    auto asleep = dsqx::testing::WaitUntilAsleep(robotThread_);
    ASSERT_TRUE(asleep);
    ticksTo(step - 20);
    const auto after = dsqx::testing::WaitUntilAsleep(robotThread_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->voluntarySwitches, asleep->voluntarySwitches) << "a tick within a step woke the robot program";
    ticksTo(step);
    ASSERT_TRUE(observer_.WaitFor([&](const auto&, const auto& flushed) { return Shows(flushed, tick); }))
        << observer_.Describe();
  }
  // Mid-step, a change of anything else publishes the time of that moment.
  ticksTo(340);
  Step disabled = tick;
  disabled.enabled = false;
  disabled.line = "robot: teleop disabled, blue 2";
  Apply(disabled);
  ORVEX_NotifyDriverStationNewData();
  EXPECT_TRUE(observer_.WaitFor([&](const auto& lines, const auto& flushed) {
    return lines.back() == disabled.line && Shows(flushed, disabled);
  })) << observer_.Describe();
}

TEST_F(RobotProgramTest, AStopEndsTheWaitWithoutAnAnnouncement) {
  StartRobot();
  ASSERT_TRUE(observer_.WaitFor([](const auto& lines, const auto&) { return lines.size() == 1; }));
  // Makes sure that the stop request meets a robot already waiting, not one that has yet to begin
  // its wait.
  ASSERT_TRUE(dsqx::testing::WaitUntilAsleep(robotThread_));
  // The join runs on another thread, so that this one can put a deadline on it.
  auto stopped = std::async(std::launch::async, [this] { StopRobot(); });
  EXPECT_EQ(stopped.wait_for(dsqx::testing::kDeadline), std::future_status::ready)
      << "Run went on waiting for new data after the stop request";
}

TEST_F(RobotProgramTest, BeatsOncePerPeriodNotPerChangeAndSaysWhenItStops) {
  const auto robotEntry = [](const char* name) { return std::string(orvex::sim::kRobotView) + name; };
  const std::string tick = robotEntry("program_tick");
  const std::string running = robotEntry("program_running?");
  const auto wallNowMs = [] {
    return double(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
  };

  // An enabled robot's match time keeps reaching another tenth: each change is published, the
  // heartbeat is not.
  const double before = wallNowMs();
  StartRobot();
  Step enabled{.enabled = true, .station = HAL_AllianceStationID_kBlue2, .mode = "teleop", .stationName = "blue 2"};
  for (int change = 1; change <= 20; ++change) {
    // Times run from 100 to 2000 in steps of a tenth of a second, so each one is due for
    // publication and the wait below can see it.
    enabled.matchTime = change * 100.0;
    Apply(enabled);
    ORVEX_NotifyDriverStationNewData();
    ASSERT_TRUE(observer_.WaitFor([&](const auto&, const auto& flushed) { return Shows(flushed, enabled); }))
        << observer_.Describe();
  }
  // With a period of an hour only the beat at the start is due, whatever the 20 changes published.
  EXPECT_EQ(observer_.Flushes(tick).first, 1) << "the heartbeat was written per change";
  ASSERT_TRUE(observer_.Flushes(tick).second);
  // The host's wall clock, as the message log's times are.
  const double first = observer_.Flushes(tick).second->GetDouble();
  // A second of slack on either side allows for small adjustments of the wall clock, which is not
  // monotonic.
  EXPECT_GE(first, before - 1000);
  EXPECT_LE(first, wallNowMs() + 1000);
  EXPECT_TRUE(observer_.WaitFor([](const auto&, const auto& flushed) {
    return Is(flushed, "program_running?", *quendle::Value::MakeBoolean(true));
  })) << observer_.Describe();
  StopRobot();
  EXPECT_TRUE(observer_.WaitFor([](const auto&, const auto& flushed) {
    return Is(flushed, "program_running?", *quendle::Value::MakeBoolean(false));
  })) << observer_.Describe();

  // Nothing changes, and the heartbeat goes on by itself, once a period.
  const int beatsBefore = observer_.Flushes(tick).first;
  StartRobot(20ms);
  // Four more flushes are the beat at the new start and at least three that only the 20 ms period
  // can have caused.
  ASSERT_TRUE(observer_.WaitForFlushes(tick, beatsBefore + 4)) << observer_.Describe();
  EXPECT_GE(observer_.Flushes(tick).second->GetDouble(), first);
  EXPECT_EQ(*observer_.Flushes(running).second, *quendle::Value::MakeBoolean(true));
  StopRobot();
  EXPECT_TRUE(observer_.WaitFor([](const auto&, const auto& flushed) {
    return Is(flushed, "program_running?", *quendle::Value::MakeBoolean(false));
  })) << observer_.Describe();
}

}  // namespace
