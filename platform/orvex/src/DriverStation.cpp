// The driver-station record behind orvex/DriverStation.h and orvex/DriverStationRecord.h.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "orvex/DriverStation.h"
#include "orvex/DriverStationRecord.h"

namespace {

// A reader in ORVEX_WaitForDriverStationStep, on its own stack while it waits: the announcer decides
// whether it is due, so that the ticks of a match time within one step wake nobody.
struct StepWaiter {
  double step;       // ms; not above 0: every change of the match time
  double matchTime;  // what the reader has seen
  bool due = false;  // an announcement since made a change it follows
};

struct Record {
  std::mutex mutex;                          // guards data, announced, stepWaiters and the observer
  std::condition_variable newData;           // signalled after data.newDataCount grows
  std::condition_variable changed;           // signalled after data.changeCount or data.interruptCount grows
  std::condition_variable stepped;           // signalled after a step waiter became due or an interrupt
  ORVEX_DriverStationRecord data = Starting();       // the host's starting state: teleop, disabled, no station
  ORVEX_DriverStationRecord announced = Starting();  // data as of the last announcement that changed it
  std::vector<StepWaiter*> stepWaiters;              // readers waiting in ORVEX_WaitForDriverStationStep
  ORVEX_DriverStationObserver observer = nullptr;    // guarded by mutex, with its context and step
  void* observerContext = nullptr;
  double observerStep = 0;       // ms; not above 0: every change of the match time
  double observerMatchTime = 0;  // the match time of the record last given to the observer (or set with it)

  // Zero but for the POVs, which are centred (-1) when not in use.
  static ORVEX_DriverStationRecord Starting() {
    ORVEX_DriverStationRecord record = {};
    for (ORVEX_JoystickState& joystick : record.joysticks) std::fill(std::begin(joystick.povs), std::end(joystick.povs), -1);
    return record;
  }
};

// Axes compare by their bits, as the match time does; the setters store no NaN and no -0 is special.
bool SameJoystick(const ORVEX_JoystickState& a, const ORVEX_JoystickState& b) {
  if (a.axisCount != b.axisCount || a.buttonCount != b.buttonCount || a.buttons != b.buttons ||
      a.povCount != b.povCount) {
    return false;
  }
  for (int i = 0; i < ORVEX_MAX_JOYSTICK_AXES; ++i) {
    if (std::bit_cast<uint32_t>(a.axes[i]) != std::bit_cast<uint32_t>(b.axes[i])) return false;
  }
  return std::equal(std::begin(a.povs), std::end(a.povs), std::begin(b.povs));
}

// The fields that setters store but the match time, the joysticks included (a frame wakes a step
// waiter at once); the counts are not data.
bool SameState(const ORVEX_DriverStationRecord& a, const ORVEX_DriverStationRecord& b) {
  return a.autonomous == b.autonomous && a.test == b.test && a.enabled == b.enabled && a.eStop == b.eStop &&
         a.fmsAttached == b.fmsAttached && a.dsAttached == b.dsAttached &&
         a.allianceStationSet == b.allianceStationSet && a.allianceStationId == b.allianceStationId &&
         std::equal(std::begin(a.joysticks), std::end(a.joysticks), std::begin(b.joysticks), SameJoystick);
}

// A match time differs when its bits do.
bool SameData(const ORVEX_DriverStationRecord& a, const ORVEX_DriverStationRecord& b) {
  return SameState(a, b) && std::bit_cast<uint64_t>(a.matchTime) == std::bit_cast<uint64_t>(b.matchTime);
}

// Whether two match times fall in the same step of `step` ms: the same step number, both finite.
bool SameStep(double a, double b, double step) {
  if (std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b)) return true;
  if (!(step > 0) || !std::isfinite(a) || !std::isfinite(b)) return false;
  return std::floor(a / step) == std::floor(b / step);
}

// Allocated once and never deleted: an extension's detached thread may call a setter while static
// objects are being destroyed at exit, so the record must not be one of them.
Record& TheRecord() {
  static Record* const record = new Record;
  return *record;
}

ORVEX_Bool ToBool(ORVEX_Bool value) { return value != 0 ? 1 : 0; }

int32_t ClampCount(int32_t count, int32_t max) { return std::clamp(count, int32_t{0}, max); }

// -1..1; NaN is no deflection at all.
float ClampAxis(float axis) { return std::isnan(axis) ? 0.0f : std::clamp(axis, -1.0f, 1.0f); }

int16_t CheckPov(int16_t pov) { return pov >= -1 && pov <= 359 ? pov : int16_t{-1}; }

// The joystick's state to change, or null (and nothing stored) for a joystick outside 0 to 5.
ORVEX_JoystickState* JoystickOf(Record& record, int32_t joystick) {
  return joystick >= 0 && joystick < ORVEX_MAX_JOYSTICKS ? &record.data.joysticks[joystick] : nullptr;
}

// Runs `change` with the record's lock held. No exception leaves a C entry point: a failure (of the
// lock or of the record's allocation) is reported on stderr and the call stores nothing.
template <typename Change>
void WithRecord(const char* function, Change&& change) noexcept {
  try {
    Record& record = TheRecord();
    std::lock_guard lock(record.mutex);
    change(record);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvex: %s failed: %s\n", function, e.what());
  }
}

}  // namespace

extern "C" {

ORVEX_API void ORVEX_SetDriverStationAutonomous(ORVEX_Bool autonomous) {
  WithRecord(__func__, [&](Record& record) { record.data.autonomous = ToBool(autonomous); });
}

ORVEX_API void ORVEX_SetDriverStationTest(ORVEX_Bool test) {
  WithRecord(__func__, [&](Record& record) { record.data.test = ToBool(test); });
}

ORVEX_API void ORVEX_SetDriverStationEnabled(ORVEX_Bool enabled) {
  WithRecord(__func__, [&](Record& record) { record.data.enabled = ToBool(enabled); });
}

ORVEX_API void ORVEX_SetDriverStationEStop(ORVEX_Bool eStop) {
  WithRecord(__func__, [&](Record& record) { record.data.eStop = ToBool(eStop); });
}

ORVEX_API void ORVEX_SetDriverStationFmsAttached(ORVEX_Bool fmsAttached) {
  WithRecord(__func__, [&](Record& record) { record.data.fmsAttached = ToBool(fmsAttached); });
}

ORVEX_API void ORVEX_SetDriverStationDsAttached(ORVEX_Bool dsAttached) {
  WithRecord(__func__, [&](Record& record) { record.data.dsAttached = ToBool(dsAttached); });
}

ORVEX_API void ORVEX_SetDriverStationAllianceStationId(HAL_AllianceStationID allianceStationId) {
  WithRecord(__func__, [&](Record& record) {
    record.data.allianceStationSet = 1;
    record.data.allianceStationId = allianceStationId;
  });
}

ORVEX_API void ORVEX_SetDriverStationMatchTime(double matchTime) {
  WithRecord(__func__, [&](Record& record) { record.data.matchTime = matchTime; });
}

ORVEX_API void ORVEX_SetJoystickAxes(int32_t joystick, const float* axes, int32_t count) {
  WithRecord(__func__, [&](Record& record) {
    ORVEX_JoystickState* state = JoystickOf(record, joystick);
    if (!state) return;
    state->axisCount = axes ? ClampCount(count, ORVEX_MAX_JOYSTICK_AXES) : 0;
    for (int32_t i = 0; i < ORVEX_MAX_JOYSTICK_AXES; ++i) state->axes[i] = i < state->axisCount ? ClampAxis(axes[i]) : 0.0f;
  });
}

ORVEX_API void ORVEX_SetJoystickButtons(int32_t joystick, uint32_t buttons, int32_t count) {
  WithRecord(__func__, [&](Record& record) {
    ORVEX_JoystickState* state = JoystickOf(record, joystick);
    if (!state) return;
    state->buttonCount = ClampCount(count, ORVEX_MAX_JOYSTICK_BUTTONS);
    // A shift by 32 would be undefined: all 32 buttons keep every bit.
    const uint32_t mask = state->buttonCount == 32 ? ~uint32_t{0} : (uint32_t{1} << state->buttonCount) - 1;
    state->buttons = buttons & mask;
  });
}

ORVEX_API void ORVEX_SetJoystickPOVs(int32_t joystick, const int16_t* povs, int32_t count) {
  WithRecord(__func__, [&](Record& record) {
    ORVEX_JoystickState* state = JoystickOf(record, joystick);
    if (!state) return;
    state->povCount = povs ? ClampCount(count, ORVEX_MAX_JOYSTICK_POVS) : 0;
    for (int32_t i = 0; i < ORVEX_MAX_JOYSTICK_POVS; ++i) state->povs[i] = i < state->povCount ? CheckPov(povs[i]) : int16_t{-1};
  });
}

ORVEX_API void ORVEX_NotifyDriverStationNewData(void) {
  WithRecord(__func__, [](Record& record) {
    ++record.data.newDataCount;
    record.newData.notify_all();
    // Only a change wakes the readers of changes: the timing loop announces every tick, changed or not.
    if (SameData(record.data, record.announced)) return;
    const bool stateChanged = !SameState(record.data, record.announced);
    ++record.data.changeCount;
    if (stateChanged) ++record.data.stateChangeCount;
    record.announced = record.data;
    record.changed.notify_all();
    // The observer follows the match time at its step, as a step waiter does.
    if (record.observer && (stateChanged || !SameStep(record.observerMatchTime, record.data.matchTime, record.observerStep))) {
      record.observerMatchTime = record.data.matchTime;
      record.observer(record.observerContext, &record.data);
    }
    // A ticking match time wakes a step waiter only when it enters another step.
    bool woke = false;
    for (StepWaiter* waiter : record.stepWaiters) {
      if (waiter->due || (!stateChanged && SameStep(waiter->matchTime, record.data.matchTime, waiter->step))) continue;
      waiter->due = true;
      woke = true;
    }
    if (woke) record.stepped.notify_all();
  });
}

ORVEX_API void ORVEX_InterruptDriverStationWaits(void) {
  WithRecord(__func__, [](Record& record) {
    ++record.data.interruptCount;
    record.changed.notify_all();
    record.stepped.notify_all();
  });
}

ORVEX_API void ORVEX_SetDriverStationObserver(ORVEX_DriverStationObserver observer, void* context,
                                              double matchTimeStepMs) {
  WithRecord(__func__, [&](Record& record) {
    record.observer = observer;
    record.observerContext = context;
    record.observerStep = matchTimeStepMs;
    record.observerMatchTime = record.announced.matchTime;
  });
}

ORVEX_API void ORVEX_GetDriverStationRecord(ORVEX_DriverStationRecord* out) {
  if (out == nullptr) return;
  WithRecord(__func__, [&](const Record& record) { *out = record.data; });
}

ORVEX_API ORVEX_Bool ORVEX_WaitForDriverStationData(uint64_t seenCount, int32_t timeoutMs,
                                                    ORVEX_DriverStationRecord* out) {
  try {
    Record& record = TheRecord();
    std::unique_lock lock(record.mutex);
    const bool arrived =
        record.newData.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                [&] { return record.data.newDataCount > seenCount; });
    if (out != nullptr) *out = record.data;
    return arrived ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvex: %s failed: %s\n", __func__, e.what());
    return 0;
  }
}

ORVEX_API ORVEX_Bool ORVEX_WaitForDriverStationChange(const ORVEX_DriverStationRecord* seen, int32_t timeoutMs,
                                                      ORVEX_DriverStationRecord* out) {
  try {
    const uint64_t seenChanges = seen != nullptr ? seen->changeCount : 0;
    const uint64_t seenInterrupts = seen != nullptr ? seen->interruptCount : 0;
    Record& record = TheRecord();
    std::unique_lock lock(record.mutex);
    record.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), [&] {
      return record.data.changeCount > seenChanges || record.data.interruptCount > seenInterrupts;
    });
    const bool changed = record.data.changeCount > seenChanges;
    if (out != nullptr) *out = record.data;
    return changed ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvex: %s failed: %s\n", __func__, e.what());
    return 0;
  }
}

ORVEX_API ORVEX_Bool ORVEX_WaitForDriverStationStep(const ORVEX_DriverStationRecord* seen, double matchTimeStepMs,
                                                    int32_t timeoutMs, ORVEX_DriverStationRecord* out) {
  try {
    const ORVEX_DriverStationRecord none = {};
    const ORVEX_DriverStationRecord& from = seen != nullptr ? *seen : none;
    Record& record = TheRecord();
    std::unique_lock lock(record.mutex);
    StepWaiter me{matchTimeStepMs, from.matchTime};
    // Announced since `seen` was copied: compared with what was announced, not with setters' values
    // that no announcement has carried yet (a reader must not spin on those).
    if (record.data.changeCount > from.changeCount) {
      me.due = record.data.stateChangeCount > from.stateChangeCount ||
               !SameStep(from.matchTime, record.announced.matchTime, matchTimeStepMs);
    }
    if (!me.due && record.data.interruptCount <= from.interruptCount) {
      record.stepWaiters.push_back(&me);
      struct Leave {
        Record& record;
        StepWaiter* waiter;
        ~Leave() { std::erase(record.stepWaiters, waiter); }
      } leave{record, &me};
      record.stepped.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                              [&] { return me.due || record.data.interruptCount > from.interruptCount; });
    }
    if (out != nullptr) *out = record.data;
    return me.due ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvex: %s failed: %s\n", __func__, e.what());
    return 0;
  }
}

}  // extern "C"
