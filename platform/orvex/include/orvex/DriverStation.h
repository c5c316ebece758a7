/* The simulator host's driver-station interface: the functions an extension calls to set the
 * driver-station data that the robot program reads.
 *
 * Threads: every function here may be called from any thread, concurrently; each takes the record's
 * lock for the duration of the call. The record lives until the process ends (it is never destroyed),
 * so these are safe to call while static objects are being destroyed at exit.
 *
 * Booleans are ORVEX_Bool: 0 is false, any other value is stored as 1.
 */
#ifndef ORVEX_DRIVERSTATION_H
#define ORVEX_DRIVERSTATION_H

#include <stdint.h>

#define ORVEX_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ORVEX_Bool;

/* The alliance and station the robot plays at: red 1 to 3 are 0 to 2, blue 1 to 3 are 3 to 5. */
typedef int32_t HAL_AllianceStationID;
enum {
  HAL_AllianceStationID_kRed1 = 0,
  HAL_AllianceStationID_kRed2 = 1,
  HAL_AllianceStationID_kRed3 = 2,
  HAL_AllianceStationID_kBlue1 = 3,
  HAL_AllianceStationID_kBlue2 = 4,
  HAL_AllianceStationID_kBlue3 = 5
};

/* Stores the autonomous-mode flag. */
ORVEX_API void ORVEX_SetDriverStationAutonomous(ORVEX_Bool autonomous);
/* Stores the test-mode flag. With neither autonomous nor test set the robot is teleoperated. */
ORVEX_API void ORVEX_SetDriverStationTest(ORVEX_Bool test);
/* Stores the enabled flag. */
ORVEX_API void ORVEX_SetDriverStationEnabled(ORVEX_Bool enabled);
/* Stores the emergency-stop flag. */
ORVEX_API void ORVEX_SetDriverStationEStop(ORVEX_Bool eStop);
/* Stores whether a field management system is attached. */
ORVEX_API void ORVEX_SetDriverStationFmsAttached(ORVEX_Bool fmsAttached);
/* Stores whether a driver station is attached. */
ORVEX_API void ORVEX_SetDriverStationDsAttached(ORVEX_Bool dsAttached);
/* Stores the alliance station. Values outside 0 to 5 are stored too; readers report them as invalid. */
ORVEX_API void ORVEX_SetDriverStationAllianceStationId(HAL_AllianceStationID allianceStationId);
/* Stores the match time, in milliseconds; not interpreted by the host. */
ORVEX_API void ORVEX_SetDriverStationMatchTime(double matchTime);

/* Joysticks 0 to ORVEX_MAX_JOYSTICKS - 1, each with up to this many axes, buttons and POV hats. */
#define ORVEX_MAX_JOYSTICKS 6
#define ORVEX_MAX_JOYSTICK_AXES 12
#define ORVEX_MAX_JOYSTICK_BUTTONS 32
#define ORVEX_MAX_JOYSTICK_POVS 12

/* In the three joystick setters: a joystick outside 0 to 5 is ignored; a count out of range is clamped to
 * it (a negative one to 0); `axes` and `povs` may be null when count is 0. */
/* Stores joystick `joystick`'s axes (count 0 to 12; axes past count read as 0). An axis outside -1..1 is
 * clamped, a NaN axis stored as 0. */
ORVEX_API void ORVEX_SetJoystickAxes(int32_t joystick, const float* axes, int32_t count);
/* Stores its buttons: bit i is button i + 1 (count 0 to 32; bits at count and above are cleared). */
ORVEX_API void ORVEX_SetJoystickButtons(int32_t joystick, uint32_t buttons, int32_t count);
/* Stores its POV hats (count 0 to 12; -1 is centred, else 0 to 359). A POV outside -1..359 is stored as
 * -1; POVs past count read as -1. */
ORVEX_API void ORVEX_SetJoystickPOVs(int32_t joystick, const int16_t* povs, int32_t count);

/* Announces that new driver-station data is there: wakes every reader waiting in
 * ORVEX_WaitForDriverStationData (orvex/DriverStationRecord.h), and those waiting in
 * ORVEX_WaitForDriverStationChange if a field changed since the last announcement. Stores nothing else. */
ORVEX_API void ORVEX_NotifyDriverStationNewData(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_DRIVERSTATION_H */
