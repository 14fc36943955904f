// The worker loop of the window program (UpdateWorker in
// control/update_cycle.h) for a front end that keeps the update record: the
// same steps between cycles, each cycle run by RunRecordedCycle, and a stop
// as soon as a record cannot be written.
#pragma once
#include <string>

// Cycles until the operator answers anything but Yes to "Update another
// device?", then posts the Exit command to mainWindow and returns 0, as
// UpdateWorker does. Returns -1 right after a cycle whose record could not be
// written, with the reason in *recordError, before the status lines and the
// disconnect wait that would follow; the adapter is still open for the caller
// to release.
int RecordedUpdateWorker(std::string* recordError);
