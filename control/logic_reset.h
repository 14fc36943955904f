// Every global of the update logic back to its program-start value, for a
// process that runs the logic again and again: the trace replayer (one run
// per cycle of a trace), the tests and the fault campaign.
#pragma once

// The status log cleared; no window (mainWindow null); no adapter open, no
// fault; the exchange's, detection's, identification's and programming's
// state as at start; the carried update data set; the worker running
// RunUpdateCycle. The adapter bindings keep their own state.
void ResetLogicState();
