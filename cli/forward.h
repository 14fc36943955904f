// lormix forward, and forwarding beside an update (docs/central-records.md).
#pragma once
#include "cli/options.h"

// forward FILE... --to DSN [--init] [--follow]. Returns the exit code: 0
// when every whole record is in the database, 10 when some are left, 8 when
// a file could not be read, 2 for a DSN that cannot be used.
int RunForwardCommand(const ForwardOptions& options);

// update --record FILE --forward DSN: starts forwarding FILE in the
// background; at the process's end it is given a last short pass. Returns
// 0, or 2 for a DSN that cannot be used.
int StartBackgroundForwarding(const UpdateOptions& options);
