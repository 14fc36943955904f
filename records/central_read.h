// Reading the records back from the central database (docs/central-records.md)
// for the production report: each row's record, exactly as it was written,
// goes through the record file's own parser, so the same records give the
// same figures from the database as from the files.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "records/record_reader.h"

// Reads every record whose start lies in [sinceMs, untilMs) (UTC ms; use
// INT64_MIN / INT64_MAX for no bound), page by page in the order of arrival
// (memory does not grow with the table), and passes each to `onRecord`, its
// `file` and `line` where it was first forwarded from. *files: the distinct
// files the records came from. Returns false with *error when the database
// could not be read. Each call to the database (the login, a page's query,
// a fetch) takes at most `timeoutSeconds`.
bool ReadCentralRecords(const std::string& connection, int64_t sinceMs, int64_t untilMs,
                        const std::function<void(const RecordedCycle&)>& onRecord, const ReadDiagnostic& diagnostic,
                        ReadCounts* counts, uint64_t* files, std::string* error, unsigned timeoutSeconds = 10);
