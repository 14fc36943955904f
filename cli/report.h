// lormix report: the production report over update record files
// (docs/production-report.md).
#pragma once
#include <string>

#include "cli/options.h"
#include "station/production_summary.h"

// Reads options.reportFiles and prints the summary (text, or JSON with
// --json), writing the page to options.html when given. Returns the exit
// code: 0 when the report was made (skipped lines are only warned about),
// 8 when a record file could not be read or the page not written.
int RunReportCommand(const Options& options);

// The summary as one JSON object (the --json output, without newline).
std::string SummaryJson(const ProductionSummary& summary);

// The summary as the terminal shows it.
std::string SummaryText(const ProductionSummary& summary);

// The self-contained page: figures, charts as inline SVG, the redo list.
// Needs no network and runs no script.
std::string SummaryPage(const ProductionSummary& summary, const std::string& generatedAt);
