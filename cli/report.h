// lormix report: the production report over update record files
// (docs/production-report.md).
#pragma once
#include <string>

#include "cli/options.h"
#include "records/report_formats.h"

// Reads options.files and prints the summary (text, or JSON with
// --json), writing the page to options.html when given. Returns the exit
// code: 0 when the report was made (skipped lines are only warned about),
// 8 when a record file could not be read or the page not written.
int RunReportCommand(const ReportOptions& options);
