// The production report's figures, gathered from records one at a time
// (records/record_reader.h). Memory grows with the distinct units, adapters,
// hosts, hours and result codes, not with the records.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/identity_set.h"
#include "records/record_reader.h"

// What became of a device, from its record's `state`: committed (and
// "acknowledged": committed on its R6 alone, its `verify` "not-verified"), up
// to date, no image fits, or failed (every other state: failed, changed,
// not-programmed, interrupted, unconfirmed, and states this reader does not know).
enum class Outcome { kCommitted, kUpToDate, kNoImage, kFailed };
constexpr int kOutcomes = 4;

// "committed", "up to date", "no image", "failed".
const char* OutcomeName(Outcome outcome);

// The outcome a device state stands for.
Outcome OutcomeOfState(const std::string& state);

// The outcome of a whole cycle from its result code: 0 committed, 122 up to
// date, 121 no image, anything else (known or not) failed.
Outcome OutcomeOfResult(int result);

// Records and failed cycles on one adapter or host.
struct Station {
  uint64_t records = 0, failed = 0;
};

// A unit whose last record is neither a success nor up to date.
struct RedoUnit {
  uint32_t idA = 0, idB = 0;
  std::string state;       // its device state in that record
  int result = 0;          // that record's result and its meaning
  std::string resultText;
  std::string lastSeen;    // that record's end time
  std::string host, adapter;
  std::string file;        // where that record is
  uint64_t line = 0;
};

struct ResultCount {
  int result = 0;
  std::string text;
  uint64_t count = 0;
};

// Everything the report shows, computed by Summarize.
struct ProductionSummary {
  uint64_t files = 0, records = 0, devices = 0;
  uint64_t tornTails = 0, unknownVersion = 0, badLines = 0, notRecordFiles = 0;
  uint64_t duplicates = 0;               // records met before (the same file twice, a copy), counted once
  uint64_t units = 0;
  uint64_t unitsBy[kOutcomes] = {};      // by the outcome of each unit's last record
  uint64_t firstPassUnits = 0;           // units whose first record committed them or found them up to date
  double firstPassYield = -1;            // firstPassUnits / units; -1 without units
  // Units whose last record shows them running the release by their own
  // answer: committed and verified after the commit, or found up to date.
  uint64_t verifiedUnits = 0;
  double verifiedYield = -1;             // verifiedUnits / units; -1 without units
  uint64_t committedNotVerified = 0;     // units last committed on their R6 alone, not verified
  int64_t medianMs = -1, p95Ms = -1;     // cycle time; -1 without a duration
  std::vector<ResultCount> failures;     // failed cycles by result, most frequent first
  std::map<std::string, Station> adapters, hosts;
  std::vector<RedoUnit> redo;            // ordered by when last seen, then by ID
  // Devices per UTC hour (hour number since 1970) by outcome.
  std::map<int64_t, std::vector<uint64_t>> perHour;
  // Cycle-time histogram: bins of binMs, counts from 0 ms on.
  int64_t binMs = 0;
  std::vector<uint64_t> histogram;
};

// Gathers the figures. Add every record, then Summarize.
class SummaryBuilder {
 public:
  // One record (any order: the last record of a unit is the one that ended
  // last). A record met before, by its "id" or else its content, is counted
  // once.
  void Add(const RecordedCycle& record);
  // What reading one file met besides its records.
  void AddFileCounts(const ReadCounts& counts);
  // The figures so far.
  ProductionSummary Summarize() const;

 private:
  struct Unit {
    int64_t firstEnd = 0, lastEnd = 0;
    uint64_t firstOrder = 0, lastOrder = 0;
    uint8_t firstOutcome = 0, lastOutcome = 0;
    uint8_t lastVerify = 0;  // kVerifyUnknown, kVerifyYes or kVerifyNo
    int32_t lastResult = 0;
    uint32_t lastState = 0, lastHost = 0, lastAdapter = 0, lastFile = 0, lastText = 0;
    uint64_t lastLine = 0;
    uint64_t lastIdentity = 0;  // breaks a tie the fields do not
  };
  // Whether a record ending as the unit's last does, with `outcome`, comes after it.
  bool After(const Unit& unit, Outcome outcome, const RecordedCycle& record, const std::string& state,
             uint64_t identity) const;
  uint32_t Intern(std::unordered_map<std::string, uint32_t>& index, std::vector<std::string>& names,
                  const std::string& text);

  ProductionSummary base_;
  std::unordered_map<uint64_t, Unit> units_;
  std::unordered_map<std::string, uint32_t> stateIndex_, hostIndex_, adapterIndex_, fileIndex_, textIndex_;
  std::vector<std::string> stateNames_, hostNames_, adapterNames_, fileNames_, textNames_;
  std::map<const std::vector<std::string>*, uint32_t> lastInterned_;  // per list of names, the last one asked for
  std::vector<Station> hostStations_, adapterStations_;                // by interned name
  std::map<std::pair<int, std::string>, uint64_t> failureCounts_;
  // Cycles by duration: to the millisecond below two minutes (an array, one
  // count per millisecond: a tree here cost a fifth of the report's time), to
  // the second beyond (at most 86,280 entries whatever the number of records).
  std::vector<uint64_t> fineCounts_;
  std::map<int64_t, uint64_t> coarseCounts_;
  uint64_t durations_ = 0;
  int64_t longestMs_ = 0;
  uint64_t order_ = 0;
  IdentitySet seen_;  // the identities of the records counted
};
