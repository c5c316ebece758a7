#include "OrvexDsQx.h"

#include <chrono>
#include <cmath>
#include <cstdint>

#include "orvex/DriverStation.h"

namespace {

// The object lives in static storage and is destroyed at exit, while the detached loop keeps
// ticking and, in a host that has not stopped the table library, listener callbacks may still run.
// Every use of the object enters this gate first; the destructor closes it and waits for the uses
// in flight. The gate's fields are trivially destructible, so they stay valid after the object is
// gone. There is one object per process, hence one gate.
std::atomic<bool> gateClosed{false};
std::atomic<int> usesInFlight{0};

class ObjectUse {
 public:
  ObjectUse() {
    usesInFlight.fetch_add(1);
    entered_ = !gateClosed.load();
    if (!entered_) usesInFlight.fetch_sub(1);
  }
  ~ObjectUse() {
    if (entered_) usesInFlight.fetch_sub(1);
  }
  ObjectUse(const ObjectUse&) = delete;
  ObjectUse& operator=(const ObjectUse&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

// Listener for a boolean entry; its callback holds only the object's pointer. Peers may write any
// type here; we ignore what is not a boolean.
template <void (*Handler)(OrvexDSQX*, bool)>
quendle::QuendleEntry::ListenerCallback OnBoolean(OrvexDSQX* self) {
  return [self](const quendle::EntryNotification& ev) {
    if (!ev.value || !ev.value->IsBoolean()) return;
    ObjectUse use;
    if (!use) return;
    Handler(self, ev.value->GetBoolean());
  };
}

// Listener for a double entry; other types are ignored.
template <void (*Handler)(OrvexDSQX*, double)>
quendle::QuendleEntry::ListenerCallback OnDouble(OrvexDSQX* self) {
  return [self](const quendle::EntryNotification& ev) {
    if (!ev.value || !ev.value->IsDouble()) return;
    ObjectUse use;
    if (!use) return;
    Handler(self, ev.value->GetDouble());
  };
}

template <OrvexDSQX_Mode mode>
void HandlePress(OrvexDSQX* self, bool isPressed) {
  self->HandleModePress(mode, isPressed);
}

void HandleEnabled(OrvexDSQX* self, bool value) {
  std::lock_guard lock(self->modeMutex);
  self->isEnabled = self->isEstop ? false : value;
  self->DoModeUpdate();
  self->UpdateModeButtons();
}

void HandleEstop(OrvexDSQX* self, bool value) {
  std::lock_guard lock(self->modeMutex);
  self->isEstop = value;
  if (value) self->isEnabled = false;
  self->DoModeUpdate();
  self->UpdateModeButtons();
}

// A peer's write of a double entry that must lie in [lo, hi]: returns the value to use and, if that
// is not what the peer wrote, writes it back and flushes. NaN passes neither bound; we keep `current`,
// the value in use, and show it again. The write-back is made only while the entry still holds the
// handled value: a newer peer write has its own notification queued and settles the entry itself.
double ClampAndWriteBack(OrvexDSQX* self, quendle::Quendle& table, const char* name, double in, double lo, double hi,
                         double current) {
  double out = in;
  if (in < lo) {
    out = lo;
  } else if (in > hi) {
    out = hi;
  } else if (std::isnan(in)) {
    out = current;
  }
  if (out != in && table.GetEntry(name).CompareAndSet(*quendle::Value::MakeDouble(in), quendle::Value::MakeDouble(out))) {
    self->Flush();
  }
  return out;
}

void HandleRate(OrvexDSQX* self, double valIn) {
  self->timingHz = ClampAndWriteBack(self, *self->rootTable, "timing_hz", valIn, 1, 100, self->timingHz);
}

void HandleStation(OrvexDSQX* self, double stnIn) {
  self->allianceStation = ClampAndWriteBack(self, *self->allianceTable, "station", stnIn, 1, 3, self->allianceStation);
  self->DoAllianceUpdate();
}

void HandleRed(OrvexDSQX* self, bool value) {
  self->isAllianceRed = value;
  self->DoAllianceUpdate();
}

}  // namespace

OrvexDSQX::~OrvexDSQX() {
  gateClosed = true;
  while (usesInFlight.load() != 0) std::this_thread::yield();
}

void OrvexDSQX::Initialize() {
  quendle::QuendleInstance instance = quendle::QuendleInstance::GetDefault();
  rootTable = instance.GetTable("sim")->GetSubTable("DS_CONTROL");

  quendle::QuendleEntry timing = rootTable->GetEntry("timing_hz");
  timing.ForceSetDouble(50);
  timing.AddListener(OnDouble<HandleRate>(this), QX_NOTIFY_UPDATE);

  modeTable = rootTable->GetSubTable("mode");
  quendle::QuendleEntry teleopButton = modeTable->GetEntry("teleop?");
  quendle::QuendleEntry autoButton = modeTable->GetEntry("auto?");
  quendle::QuendleEntry testButton = modeTable->GetEntry("test?");
  quendle::QuendleEntry enabledSwitch = modeTable->GetEntry("enabled?");
  quendle::QuendleEntry estopSwitch = modeTable->GetEntry("estop?");
  teleopButton.ForceSetBoolean(true);
  autoButton.ForceSetBoolean(false);
  testButton.ForceSetBoolean(false);
  enabledSwitch.ForceSetBoolean(false);
  estopSwitch.ForceSetBoolean(false);
  teleopButton.AddListener(OnBoolean<HandlePress<teleop>>(this), QX_NOTIFY_UPDATE);
  autoButton.AddListener(OnBoolean<HandlePress<auton>>(this), QX_NOTIFY_UPDATE);
  testButton.AddListener(OnBoolean<HandlePress<test>>(this), QX_NOTIFY_UPDATE);
  enabledSwitch.AddListener(OnBoolean<HandleEnabled>(this), QX_NOTIFY_UPDATE);
  estopSwitch.AddListener(OnBoolean<HandleEstop>(this), QX_NOTIFY_UPDATE);

  allianceTable = rootTable->GetSubTable("alliance");
  quendle::QuendleEntry station = allianceTable->GetEntry("station");
  quendle::QuendleEntry red = allianceTable->GetEntry("red?");
  station.ForceSetDouble(1);
  red.ForceSetBoolean(true);
  station.AddListener(OnDouble<HandleStation>(this), QX_NOTIFY_UPDATE);
  red.AddListener(OnBoolean<HandleRed>(this), QX_NOTIFY_UPDATE);

  Flush();

  loopThread = std::thread([self = this] {
    {
      ObjectUse use;
      if (!use) return;
      self->running = true;
    }
    self->LoopFunc();
  });
  loopThread.detach();
}

void OrvexDSQX::HandleModePress(OrvexDSQX_Mode mode, bool isPressed) {
  // The comparison and the refresh are made under the lock too, so that two presses handled at the
  // same moment could never publish a mix of two states.
  std::lock_guard lock(modeMutex);
  if (isPressed && mode != currentMode) {
    currentMode = mode;
    isEnabled = false;  // changing the mode always disables the robot
    DoModeUpdate();
  }
  UpdateModeButtons();
}

void OrvexDSQX::UpdateModeButtons() {
  const OrvexDSQX_Mode mode = currentMode;
  modeTable->GetEntry("teleop?").ForceSetBoolean(mode == teleop);
  modeTable->GetEntry("auto?").ForceSetBoolean(mode == auton);
  modeTable->GetEntry("test?").ForceSetBoolean(mode == test);
  modeTable->GetEntry("enabled?").ForceSetBoolean(isEnabled);
  Flush();
}

void OrvexDSQX::DoModeUpdate() {
  const OrvexDSQX_Mode mode = currentMode;
  const bool enabled = isEnabled;
  ORVEX_SetDriverStationAutonomous(mode == auton);
  ORVEX_SetDriverStationTest(mode == test);
  ORVEX_SetDriverStationEnabled(enabled);
  if (enabled && !lastIsEnabled) currentMatchTime = 0.0;
  lastIsEnabled = enabled;
  ORVEX_SetDriverStationEStop(isEstop);
  ORVEX_SetDriverStationFmsAttached(false);
  ORVEX_SetDriverStationDsAttached(true);
  ORVEX_NotifyDriverStationNewData();
}

void OrvexDSQX::DoAllianceUpdate() {
  const int32_t base = isAllianceRed ? 0 : 3;
  const auto station = static_cast<int32_t>(allianceStation.load());
  ORVEX_SetDriverStationAllianceStationId(station - 1 + base);
}

void OrvexDSQX::LoopFunc() {
  for (;;) {
    double dt;
    {
      ObjectUse use;
      if (!use || !running) return;
      dt = 1000.0 / timingHz;
    }
    // The sleep touches nothing of the object, so it stays outside the gate: the destructor never
    // waits for a sleeping loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(dt)));
    {
      ObjectUse use;
      if (!use) return;
      if (isEnabled) {
        currentMatchTime.fetch_add(dt);
        ORVEX_SetDriverStationMatchTime(currentMatchTime);
      }
      ORVEX_NotifyDriverStationNewData();
    }
  }
}

void OrvexDSQX::Flush() { rootTable->GetInstance().Flush(); }
