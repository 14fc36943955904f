// The production report's forms of a summary: text for the terminal, JSON
// for scripts, a self-contained page (docs/production-report.md).
#pragma once
#include <string>

#include "records/production_summary.h"

// The summary as one JSON object (the --json output, without newline).
std::string SummaryJson(const ProductionSummary& summary);

// The summary as the terminal shows it.
std::string SummaryText(const ProductionSummary& summary);

// The self-contained page: figures, charts as inline SVG, the redo list.
// Needs no network and runs no script.
std::string SummaryPage(const ProductionSummary& summary, const std::string& generatedAt);
