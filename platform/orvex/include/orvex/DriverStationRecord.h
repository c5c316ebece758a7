/* The reader's side of the driver-station record: what the robot program sees.
 *
 * Threads: any thread may call these, concurrently with the setters of orvex/DriverStation.h.
 */
#ifndef ORVEX_DRIVERSTATIONRECORD_H
#define ORVEX_DRIVERSTATIONRECORD_H

#include <stdint.h>

#include "orvex/DriverStation.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the robot sees of one joystick. Values past a count are neutral: axes 0, buttons clear, POVs -1. */
typedef struct ORVEX_JoystickState {
  int32_t axisCount;
  float axes[ORVEX_MAX_JOYSTICK_AXES];
  int32_t buttonCount;
  uint32_t buttons; /* bit i is button i + 1 */
  int32_t povCount;
  int16_t povs[ORVEX_MAX_JOYSTICK_POVS];
} ORVEX_JoystickState;

/* A consistent copy of the record, taken under its lock. */
typedef struct ORVEX_DriverStationRecord {
  ORVEX_Bool autonomous;
  ORVEX_Bool test;
  ORVEX_Bool enabled;
  ORVEX_Bool eStop;
  ORVEX_Bool fmsAttached;
  ORVEX_Bool dsAttached;
  /* 0 until the first ORVEX_SetDriverStationAllianceStationId; allianceStationId is meaningful only
   * when this is 1. */
  ORVEX_Bool allianceStationSet;
  HAL_AllianceStationID allianceStationId;
  double matchTime;
  /* Every joystick as its setters last stored it; a joystick is in use while any of its counts is not 0. */
  ORVEX_JoystickState joysticks[ORVEX_MAX_JOYSTICKS];
  /* How many times ORVEX_NotifyDriverStationNewData has been called. */
  uint64_t newDataCount;
  /* How many of those calls found the fields above newDataCount changed since the call before (the
   * first: since the starting state). */
  uint64_t changeCount;
  /* How many of those changes changed a field other than matchTime. */
  uint64_t stateChangeCount;
  /* How many times ORVEX_InterruptDriverStationWaits has been called. */
  uint64_t interruptCount;
} ORVEX_DriverStationRecord;

/* Copies the record. Before any setter runs: teleoperated (autonomous and test 0), disabled, no
 * e-stop, nothing attached, no alliance station, match time 0, no joystick in use (every count 0, every
 * POV -1). */
ORVEX_API void ORVEX_GetDriverStationRecord(ORVEX_DriverStationRecord* out);

/* Waits until newDataCount exceeds `seenCount` or `timeoutMs` milliseconds pass, then copies the
 * record into `out`. Returns 1 if new data arrived, 0 on timeout. */
ORVEX_API ORVEX_Bool ORVEX_WaitForDriverStationData(uint64_t seenCount, int32_t timeoutMs,
                                                    ORVEX_DriverStationRecord* out);

/* Waits until changeCount exceeds seen->changeCount (an announcement carried a change) or
 * interruptCount exceeds seen->interruptCount, or `timeoutMs` milliseconds pass, then copies the record
 * into `out` (which may be `seen`). Returns 1 on a change, 0 on an interrupt or a timeout. Announcements
 * that change nothing do not wake these waits: a reader that only acts on changes sleeps through them. */
ORVEX_API ORVEX_Bool ORVEX_WaitForDriverStationChange(const ORVEX_DriverStationRecord* seen, int32_t timeoutMs,
                                                      ORVEX_DriverStationRecord* out);

/* As ORVEX_WaitForDriverStationChange, but for a reader that shows the match time at a coarser step:
 * an announcement that changes the match time alone ends the wait only when the match time is then in
 * another step of `matchTimeStepMs` milliseconds than seen->matchTime (floor(time / step) differs; a time
 * that is not finite differs from any other). A change of any other field ends it at once. A step that
 * is not above 0 makes every change of the match time count, as ORVEX_WaitForDriverStationChange does.
 * A reader that follows a ticking match time with a step of 100 ms wakes ten times a second, whatever
 * the rate of the ticks. Returns 1 on such a change (one announced since `seen` was copied counts at
 * once), 0 on an interrupt or a timeout; copies the record into `out` (which may be `seen`). */
ORVEX_API ORVEX_Bool ORVEX_WaitForDriverStationStep(const ORVEX_DriverStationRecord* seen, double matchTimeStepMs,
                                                    int32_t timeoutMs, ORVEX_DriverStationRecord* out);

/* Ends, with 0, every ORVEX_WaitForDriverStationChange and ORVEX_WaitForDriverStationStep in progress
 * and every one given a record copied before this call: for a reader that is asked to stop while it
 * waits. */
ORVEX_API void ORVEX_InterruptDriverStationWaits(void);

/* Called with each record that an announcement (ORVEX_NotifyDriverStationNewData) finds changed, as
 * ORVEX_WaitForDriverStationStep counts a change: every change of a field other than the match time,
 * in order, none skipped, each with the match time of that moment; and a change of the match time alone
 * when it is in another step of the observer's `matchTimeStepMs` than the match time last given to the
 * observer (or announced when it was set). A step that is not above 0 passes every change of the match
 * time. */
typedef void (*ORVEX_DriverStationObserver)(void* context, const ORVEX_DriverStationRecord* record);

/* Makes `observer` the one observer of the record (NULL: none), called with `context`, following the
 * match time at a step of `matchTimeStepMs`. It runs on the announcing thread with the record's lock
 * held, so it must return quickly (copy and queue) and call nothing of this API. Once this returns, the
 * observer it replaced is not running and is never called again. For the host's own recorder. */
ORVEX_API void ORVEX_SetDriverStationObserver(ORVEX_DriverStationObserver observer, void* context,
                                              double matchTimeStepMs);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_DRIVERSTATIONRECORD_H */
