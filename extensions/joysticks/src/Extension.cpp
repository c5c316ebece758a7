// The extension's entry point: publishes every joystick's entries, neutral; hands each peer's write of
// them to the host's setters; and asks the host to make them neutral when the last console is lost.
#include <cstdio>
#include <exception>
#include <mutex>

#include "joysticks/Joysticks.h"
#include "orvex/DriverStation.h"
#include "orvex/Extension.h"
#include "quendle/Peer.h"

namespace joysticks {
namespace {

// The callbacks hold nothing but the joystick's number: no object of ours outlives the host's exit.
template <void (*Apply)(int32_t, const quendle::Value&)>
quendle::QuendleEntry::ListenerCallback Listener(int32_t joystick) {
  return [joystick](const quendle::EntryNotification& note) {
    Apply(joystick, *note.value);
    ORVEX_NotifyDriverStationNewData();
  };
}

void ApplyAxes(int32_t joystick, const quendle::Value& value) {
  const std::vector<float> axes = AxesOf(value);
  ORVEX_SetJoystickAxes(joystick, axes.data(), static_cast<int32_t>(axes.size()));
}

void ApplyButtons(int32_t joystick, const quendle::Value& value) {
  const Buttons buttons = ButtonsOf(value);
  ORVEX_SetJoystickButtons(joystick, buttons.mask, buttons.count);
}

void ApplyPovs(int32_t joystick, const quendle::Value& value) {
  const std::vector<int16_t> povs = PovsOf(value);
  ORVEX_SetJoystickPOVs(joystick, povs.data(), static_cast<int32_t>(povs.size()));
}

void Initialize() {
  const quendle::QuendleInstance instance = quendle::QuendleInstance::GetDefault();
  std::vector<quendle::EntryWrite> neutral;
  for (int32_t j = 0; j < kJoysticks; ++j) {
    const auto axes = quendle::Value::MakeDoubleArray({});
    const auto buttons = quendle::Value::MakeBooleanArray({});
    const auto povs = quendle::Value::MakeDoubleArray({});
    instance.GetEntry(EntryName(j, "axes")).SetValue(axes, true);
    instance.GetEntry(EntryName(j, "buttons")).SetValue(buttons, true);
    instance.GetEntry(EntryName(j, "povs")).SetValue(povs, true);
    instance.GetEntry(EntryName(j, "name")).ForceSetString("");
    // Every write a peer makes, also of the same frame again: the host decides what is a change.
    instance.GetEntry(EntryName(j, "axes")).AddListener(Listener<ApplyAxes>(j), QX_NOTIFY_UPDATE);
    instance.GetEntry(EntryName(j, "buttons")).AddListener(Listener<ApplyButtons>(j), QX_NOTIFY_UPDATE);
    instance.GetEntry(EntryName(j, "povs")).AddListener(Listener<ApplyPovs>(j), QX_NOTIFY_UPDATE);
    // No axis, button or POV in use: the robot reads axes 0, no buttons and POVs -1.
    neutral.push_back({EntryName(j, "axes"), axes});
    neutral.push_back({EntryName(j, "buttons"), buttons});
    neutral.push_back({EntryName(j, "povs"), povs});
  }
  // A stick held forward must not outlive its console, whatever else the host does on that loss.
  quendle::AddConsoleLossWrites(instance, std::move(neutral));
  instance.Flush();
}

}  // namespace
}  // namespace joysticks

extern "C" ORVEX_EXTENSION_EXPORT int32_t ORVEX_InitExtension(void) {
  // Set up once: a second set of listeners would hand every frame to the host twice.
  static std::once_flag once;
  static int32_t result = 0;
  std::call_once(once, [] {
    // No exception may cross into the host's C code: report it and fail the load instead.
    try {
      joysticks::Initialize();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "joysticks: setup failed: %s\n", e.what());
      result = 1;
    }
  });
  return result;
}
