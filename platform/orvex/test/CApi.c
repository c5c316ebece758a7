/* The host's C headers compiled as C: every function called from C, the record read back. */
#include <stddef.h>

#include "orvex/DriverStation.h"
#include "orvex/DriverStationRecord.h"

/* Both values are computed by the C compiler, for the C++ test to compare with its own. */
size_t orvex_c_record_size(void) { return sizeof(ORVEX_DriverStationRecord); }
size_t orvex_c_record_count_offset(void) { return offsetof(ORVEX_DriverStationRecord, newDataCount); }

/* Sets every field, announces it, and waits for it. Returns 0, or the number of the first check that
 * failed. */
int orvex_c_set_and_read_back(void) {
  ORVEX_DriverStationRecord before;
  ORVEX_DriverStationRecord after;
  /* The record is shared by the whole process and its counts may already have moved, so the checks
     below are relative to this copy. */
  ORVEX_GetDriverStationRecord(&before);

  ORVEX_SetDriverStationAutonomous(1);
  ORVEX_SetDriverStationTest(0);
  ORVEX_SetDriverStationEnabled(1);
  ORVEX_SetDriverStationEStop(0);
  ORVEX_SetDriverStationFmsAttached(0);
  ORVEX_SetDriverStationDsAttached(1);
  ORVEX_SetDriverStationAllianceStationId(HAL_AllianceStationID_kBlue3);
  ORVEX_SetDriverStationMatchTime(1500.25);
  {
    const float axes[2] = {0.5f, -1.0f};
    const int16_t povs[1] = {90};
    ORVEX_SetJoystickAxes(5, axes, 2);
    /* 0x5 sets bits 0 and 2, within the 3 buttons declared. */
    ORVEX_SetJoystickButtons(5, 0x5u, 3);
    ORVEX_SetJoystickPOVs(5, povs, 1);
  }
  ORVEX_NotifyDriverStationNewData();

  /* The announcement above is already newer than the count in the first copy, so this returns at
     once; the 10 seconds only bound a failure. */
  if (ORVEX_WaitForDriverStationData(before.newDataCount, 10000, &after) != 1) return 1;
  if (after.newDataCount != before.newDataCount + 1) return 2;
  if (after.autonomous != 1 || after.test != 0 || after.enabled != 1 || after.eStop != 0) return 3;
  if (after.fmsAttached != 0 || after.dsAttached != 1) return 4;
  if (after.allianceStationSet != 1 || after.allianceStationId != 5) return 5;
  if (after.matchTime != 1500.25) return 6;
  if (after.joysticks[5].axisCount != 2 || after.joysticks[5].axes[1] != -1.0f) return 10;
  if (after.joysticks[5].buttonCount != 3 || after.joysticks[5].buttons != 0x5u) return 11;
  /* Only one POV was set, so the next slot must read -1. */
  if (after.joysticks[5].povCount != 1 || after.joysticks[5].povs[0] != 90 || after.joysticks[5].povs[1] != -1) return 12;
  /* Nothing is newer than this copy, so a zero timeout gives 0. */
  if (ORVEX_WaitForDriverStationData(after.newDataCount, 0, &after) != 0) return 7;
  ORVEX_InterruptDriverStationWaits();
  /* The copy passed in predates the interrupt, so the wait ends at once with 0, and the same
     struct receives the new record. */
  if (ORVEX_WaitForDriverStationChange(&after, 10000, &after) != 0) return 8;
  if (after.interruptCount == 0) return 9;
  ORVEX_SetDriverStationObserver(NULL, NULL, 0);
  return 0;
}
