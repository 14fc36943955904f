/*
 * Condenses production records, fed one at a time, into the counts, yields and cycle times of a
 * report. Add drops a record whose identity was seen before, counts the rest by host, adapter,
 * hour and duration, and keeps for each unit its first and last sighting, chosen by end time and
 * then by content. Texts are stored once and referred to by index. Summarize derives the totals
 * and the list of units to redo from that state without changing it, so more records may be added
 * afterwards.
 */
#include "records/production_summary.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "records/cycle_result.h"

namespace {

enum : uint8_t { kVerifyUnknown, kVerifyYes, kVerifyNo };

}  // namespace

namespace {

// Durations of 0 to 119999 ms get a counter each, those from 120000 ms on share one per second;
// this bounds the memory while short times stay exact.
constexpr int64_t kFineLimitMs = 120000;  // cycle times by the millisecond below this
constexpr int64_t kCoarseLimitS = 86400;  // by the second below this; longer ones count as this long

// Summarize takes the two ids out of the key again, so idA has to stay in the upper 32 bits.
uint64_t UnitKey(uint32_t idA, uint32_t idB) { return uint64_t{idA} << 32 | idB; }

// Within one millisecond a failure comes before a success, whatever the
// order the records were read in: the higher rank is the later.
int Rank(Outcome outcome) { return kOutcomes - 1 - static_cast<int>(outcome); }

// A record's identity: its "id" when it has one, else its content.
uint64_t Identity(const RecordedCycle& record) {
  if (record.id.empty()) return record.content;
  uint64_t h = std::hash<std::string>{}(record.id);
  // A 32-bit hash would leave half of the identity unused and let ids collide more often, so the
  // end time is mixed in.
  if constexpr (sizeof(size_t) < 8) h = h << 32 ^ static_cast<uint64_t>(record.endMs);  // as ReadRecords does
  return h ^ 0x9E3779B97F4A7C15u;  // apart from the content hashes
}

// Rounds down for times before 1970 too: -1 gives hour -1, where plain division would give 0 and
// merge two hours.
int64_t HourOf(int64_t millis) { return millis >= 0 ? millis / 3600000 : (millis - 3599999) / 3600000; }

// The smallest of 1, 2, 5 times a power of ten (ms) that splits `longest` into at most `bins` bins.
int64_t NiceBin(int64_t longest, int bins) {
  // For 95000 ms and 24 bins, a step of 2000 covers 48000 and is too small, while 5000 covers
  // 120000 and is taken. The strict comparison keeps the bin number of `longest` below `bins`; a
  // `longest` of 0 gives 1.
  for (int64_t scale = 1;; scale *= 10)
    for (const int64_t step : {1, 2, 5})
      if (step * scale * bins > longest) return step * scale;
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kCommitted: return "committed";
    case Outcome::kUpToDate: return "up to date";
    case Outcome::kNoImage: return "no image";
    default: return "failed";
  }
}

Outcome OutcomeOfState(const std::string& state) {
  // A unit that said R6 and was not seen after it: committed on its word,
  // which the report counts as "committed, not verified" (its verify field).
  if (state == "committed" || state == "acknowledged") return Outcome::kCommitted;
  if (state == "up-to-date") return Outcome::kUpToDate;
  if (state == "no-image") return Outcome::kNoImage;
  return Outcome::kFailed;
}

Outcome OutcomeOfResult(int result) {
  switch (result) {
    case kResultUpdated: return Outcome::kCommitted;
    case kResultUpToDate: return Outcome::kUpToDate;
    case kResultNoImage: return Outcome::kNoImage;
    default: return Outcome::kFailed;
  }
}

uint32_t SummaryBuilder::Intern(std::unordered_map<std::string, uint32_t>& index, std::vector<std::string>& names,
                                const std::string& text) {
  // Consecutive records mostly share their host, adapter, file and texts.
  const auto last = lastInterned_.find(&names);
  // One last index per table, found by the table's address, saves hashing a text again when it
  // repeats.
  if (last != lastInterned_.end() && names[last->second] == text) return last->second;
  const auto [it, added] = index.try_emplace(text, static_cast<uint32_t>(names.size()));
  if (added) names.push_back(text);
  lastInterned_[&names] = it->second;
  return it->second;
}

bool SummaryBuilder::After(const Unit& unit, Outcome outcome, const RecordedCycle& record, const std::string& state,
                           uint64_t identity) const {
  if (record.endMs != unit.lastEnd) return record.endMs > unit.lastEnd;
  const Outcome last = static_cast<Outcome>(unit.lastOutcome);
  if (Rank(outcome) != Rank(last)) return Rank(outcome) > Rank(last);
  // Texts are compared and not their indexes, which depend on the order of reading. The identity
  // comes last, to settle records alike in the rest; wholly equal values give false.
  const auto mine = std::tie(record.result, state, record.host, record.adapter, record.resultText, identity);
  const auto theirs = std::tie(unit.lastResult, stateNames_[unit.lastState], hostNames_[unit.lastHost],
                               adapterNames_[unit.lastAdapter], textNames_[unit.lastText], unit.lastIdentity);
  return mine > theirs;
}

void SummaryBuilder::Add(const RecordedCycle& record) {
  const uint64_t identity = Identity(record);
  // Comes before any counting, so that a repeated record changes nothing but the duplicate count.
  if (!seen_.Insert(identity)) {
    ++base_.duplicates;
    return;
  }
  ++base_.records;
  ++order_;
  const Outcome cycleOutcome = OutcomeOfResult(record.result);
  const bool failed = cycleOutcome == Outcome::kFailed;
  const uint32_t hostIndex = Intern(hostIndex_, hostNames_, record.host);
  const uint32_t adapterIndex = Intern(adapterIndex_, adapterNames_, record.adapter);
  if (hostIndex >= hostStations_.size()) hostStations_.resize(hostIndex + 1);
  if (adapterIndex >= adapterStations_.size()) adapterStations_.resize(adapterIndex + 1);
  Station& adapter = adapterStations_[adapterIndex];
  Station& host = hostStations_[hostIndex];
  ++adapter.records;
  ++host.records;
  if (failed) {
    ++adapter.failed;
    ++host.failed;
    ++failureCounts_[{record.result, record.resultText}];
  }
  if (record.durationMs >= 0) {
    ++durations_;
    // A longer time becomes 86399999 ms and so lands in the last second of the day, 86399000.
    const int64_t ms = std::min(record.durationMs, kCoarseLimitS * 1000 - 1);
    longestMs_ = std::max(longestMs_, ms);
    if (ms < kFineLimitMs) {
      if (fineCounts_.empty()) fineCounts_.resize(kFineLimitMs);
      ++fineCounts_[static_cast<size_t>(ms)];
    } else {
      // The key is the start of the second in ms: 125678 is counted under 125000.
      ++coarseCounts_[ms / 1000 * 1000];
    }
  }
  std::vector<uint64_t>& hour = base_.perHour[HourOf(record.endMs)];
  hour.resize(kOutcomes);

  const uint32_t fileIndex = Intern(fileIndex_, fileNames_, record.file);
  const uint32_t textIndex = Intern(textIndex_, textNames_, record.resultText);
  for (const RecordedDevice& device : record.devices) {
    ++base_.devices;
    const Outcome outcome = OutcomeOfState(device.state);
    ++hour[static_cast<int>(outcome)];
    const auto [it, added] = units_.try_emplace(UnitKey(device.idA, device.idB));
    Unit& unit = it->second;
    // Earliest and latest by end time; within one millisecond by outcome
    // (After), so the order of the files never matters.
    if (added || record.endMs < unit.firstEnd ||
        (record.endMs == unit.firstEnd && Rank(outcome) < Rank(static_cast<Outcome>(unit.firstOutcome)))) {
      unit.firstEnd = record.endMs;
      unit.firstOrder = order_;
      unit.firstOutcome = static_cast<uint8_t>(outcome);
    }
    // `added` is tested first because After looks up names through the indexes of the last
    // sighting, which a new unit does not have yet.
    if (added || After(unit, outcome, record, device.state, identity)) {
      unit.lastEnd = record.endMs;
      unit.lastOrder = order_;
      unit.lastOutcome = static_cast<uint8_t>(outcome);
      unit.lastState = Intern(stateIndex_, stateNames_, device.state);
      // Records of format 1 were written before devices were asked after
      // their commit: they count as neither.
      unit.lastVerify = device.verify == "verified" ? kVerifyYes : device.verify == "not-verified" ? kVerifyNo : kVerifyUnknown;
      unit.lastResult = record.result;
      unit.lastText = textIndex;
      unit.lastHost = hostIndex;
      unit.lastAdapter = adapterIndex;
      unit.lastFile = fileIndex;
      unit.lastLine = record.line;
      unit.lastIdentity = identity;
    }
  }
}

void SummaryBuilder::AddFileCounts(const ReadCounts& counts) {
  ++base_.files;
  base_.tornTails += counts.tornTail;
  base_.unknownVersion += counts.unknownVersion;
  base_.badLines += counts.bad;
  base_.notRecordFiles += counts.notRecordFile ? 1 : 0;
}

ProductionSummary SummaryBuilder::Summarize() const {
  ProductionSummary s = base_;
  for (size_t i = 0; i < adapterStations_.size(); ++i) s.adapters[adapterNames_[i]] = adapterStations_[i];
  for (size_t i = 0; i < hostStations_.size(); ++i) s.hosts[hostNames_[i]] = hostStations_[i];
  s.units = units_.size();
  for (const auto& [key, unit] : units_) {
    ++s.unitsBy[unit.lastOutcome];
    const Outcome first = static_cast<Outcome>(unit.firstOutcome);
    if (first == Outcome::kCommitted || first == Outcome::kUpToDate) ++s.firstPassUnits;
    const Outcome last = static_cast<Outcome>(unit.lastOutcome);
    // A unit up to date needs no check; a committed one needs "verified". A committed unit whose
    // record says neither "verified" nor "not-verified" is counted in unitsBy but in neither of
    // these two.
    if (last == Outcome::kUpToDate || (last == Outcome::kCommitted && unit.lastVerify == kVerifyYes)) ++s.verifiedUnits;
    if (last == Outcome::kCommitted && unit.lastVerify == kVerifyNo) ++s.committedNotVerified;
    if (last == Outcome::kCommitted || last == Outcome::kUpToDate) continue;
    RedoUnit redo;
    redo.idA = static_cast<uint32_t>(key >> 32);
    redo.idB = static_cast<uint32_t>(key);
    redo.state = stateNames_[unit.lastState];
    redo.result = unit.lastResult;
    redo.resultText = textNames_[unit.lastText];
    redo.lastSeen = FormatUtcMillis(unit.lastEnd);
    redo.host = hostNames_[unit.lastHost];
    redo.adapter = adapterNames_[unit.lastAdapter];
    redo.file = fileNames_[unit.lastFile];
    redo.line = unit.lastLine;
    s.redo.push_back(std::move(redo));
  }
  // Two units never share both ids, so the order is complete and does not hang on how units_ is
  // iterated.
  std::sort(s.redo.begin(), s.redo.end(), [](const RedoUnit& a, const RedoUnit& b) {
    if (a.lastSeen != b.lastSeen) return a.lastSeen < b.lastSeen;
    return a.idA != b.idA ? a.idA < b.idA : a.idB < b.idB;
  });
  if (s.units > 0) {
    s.firstPassYield = static_cast<double>(s.firstPassUnits) / static_cast<double>(s.units);
    s.verifiedYield = static_cast<double>(s.verifiedUnits) / static_cast<double>(s.units);
  }

  for (const auto& [key, count] : failureCounts_) s.failures.push_back({key.first, key.second, count});
  std::stable_sort(s.failures.begin(), s.failures.end(),
                   [](const ResultCount& a, const ResultCount& b) { return a.count > b.count; });

  // Cycle time: the nearest-rank median and 95th percentile.
  if (durations_ > 0) {
    // Ranks count from 1 and round up: 5 durations give 3 and 5, 20 give 10 and 19.
    const uint64_t medianRank = (durations_ + 1) / 2;
    const uint64_t p95Rank = (durations_ * 95 + 99) / 100;
    uint64_t seen = 0;
    // `seen` is the count before this value, so a rank is met by the value whose count reaches it:
    // with 3 at 10 ms and 2 at 20 ms, the median is 10 and the 95th percentile 20. Values must
    // come in rising order, hence the fine counts before the coarse.
    auto visit = [&](int64_t ms, uint64_t count) {
      if (count == 0) return;
      if (seen < medianRank && seen + count >= medianRank) s.medianMs = ms;
      if (seen < p95Rank && seen + count >= p95Rank) s.p95Ms = ms;
      seen += count;
    };
    for (size_t ms = 0; ms < fineCounts_.size(); ++ms) visit(static_cast<int64_t>(ms), fineCounts_[ms]);
    for (const auto& [ms, count] : coarseCounts_) visit(ms, count);

    s.binMs = NiceBin(longestMs_, 24);
    s.histogram.assign(static_cast<size_t>(longestMs_ / s.binMs + 1), 0);
    // Once in use, fineCounts_ has 120000 entries, but the histogram ends at the bin of the
    // longest time; going on past that time could write beyond it.
    const size_t fineEnd = std::min(fineCounts_.size(), static_cast<size_t>(longestMs_) + 1);
    for (size_t ms = 0; ms < fineEnd; ++ms) s.histogram[ms / static_cast<size_t>(s.binMs)] += fineCounts_[ms];
    for (const auto& [ms, count] : coarseCounts_) s.histogram[static_cast<size_t>(ms / s.binMs)] += count;
  }
  return s;
}
