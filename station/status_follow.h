// Following the status log from outside the update logic: every change of the
// log ends with a repaint request, so a front end that calls StatusFollow()
// from its HostRequestRepaint sees each appended line, each rewrite of the
// live line and each clear, in order, as the logic made them.
#pragma once

enum class StatusChange { kAppend, kReplace, kClear };

// Forgets the last view: the next StatusFollow compares against an empty log.
void StatusFollowReset();

// Compares the log with the view of the last call and reports the change to
// `report` (nothing when the log did not change).
void StatusFollow(void (*report)(StatusChange change, const char* text));
