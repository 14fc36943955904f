// The results a cycle ends with, as the logic returns them and the records
// keep them. Below the update logic, so that reading records back needs none
// of it.
#pragma once

// What a cycle (and the verify step after it) ended with. The numbers are the
// window program's, kept; everything that maps a result (exit codes, the
// record's text, the report, the display) switches on these names.
enum CycleResult : int {
  kResultInterrupted = -1,  // a stop ended the cycle before it returned (the record's only)
  kResultUpdated = 0,
  kResultDeviceLost = 1,       // not detected, or the final frame not echoed
  kResultFinalRefused = 2,     // the final frame not accepted
  kResultIdentity = 7,         // identity not read, or another unit before (or, verified, after) the final frame
  kResultNoImage = 121,        // no image fits the device
  kResultUpToDate = 122,       // the device already runs the image's level
  kResultFrameRefused = 201,   // an image frame not accepted in five attempts
  kResultNotTaken = 205,       // answered the final frame with R6, asked after it still runs its old level
};
