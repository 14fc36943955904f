// The command line's verify step: after the final frame, each device that was
// sent one is reset and asked who it is now, and the cycle's result follows
// what it says rather than what it answered to the final frame. Runs after
// RunUpdateCycle, never inside it: the window program's cycle ends with its
// final frame.
#pragma once

// Ran by RunRecordedCycle once RunUpdateCycle has returned `result`, with the
// adapter still open and the record watching the cycle. When a final frame
// went out: the reset pulse, 200 ms, get-info with its usual attempts (the
// device at the adapter); then, when a device behind a bridge was sent one,
// the bridge frame, one detection attempt and get-info through the bridge.
// Whatever the cycle's result: a device behind a bridge answered R6 before
// the bridge device's own turn ended the cycle otherwise (up to date, no
// image, a refused frame). Each device's verdict is told as an event (the
// record reads it) and to the log, one line each. Returns the result the evidence gives:
//   - kResultNotTaken when a device that answered R6 runs another level than
//     its image's (its old one): it did not take the new firmware (one that
//     did not answer R6 and runs its old level keeps the cycle's failure);
//   - 7 when another unit answers in a device's place ("Error: device changed
//     during update");
//   - 0 when the cycle's last final frame went unanswered (1 or 2) but its
//     device runs the image's level: it committed;
//   - otherwise `result` unchanged: a device that acknowledged R6 and could not
//     be asked afterwards stays a success, recorded as "acknowledged".
int VerifyCommits(int result);

// On by default. Off, VerifyCommits returns `result` at once and the recorded
// cycle is the window program's own, call for call: what a test compares.
void SetCommitVerification(bool on);
