// Stopping a run at an exchange boundary (Ctrl+C in a front end).
//
// Every frame exchange and every presence probe starts with AdapterWrite, so
// AdapterWrite is where a run can stop without cutting a frame short: the
// adapter layer (link/adapter_layer.cpp) calls StopIfRequested() first thing
// in it, with the binding's RawReleaseForStop to release the reset line and
// close.
#pragma once

// Safe from a signal handler: only sets a flag.
void RequestStop();
bool StopRequested();
// Forgets a request, for a run that starts over (the tests on the virtual clock).
void ClearStopRequest();

// Called once by the binding when it stops (after releasing the reset line and
// closing the adapter). The front end's handler reports and exits the process;
// it must not return. Without a handler, StopIfRequested returns true and the
// binding fails the write as if the adapter were gone.
void SetStopHandler(void (*handler)());

// In a binding's AdapterWrite: when a stop is requested, runs `release` (drop
// the reset line, close the adapter), then the front end's handler. Returns
// true when the write must not happen.
bool StopIfRequested(void (*release)());
