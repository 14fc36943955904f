#include "records/identity_set.h"

#include <algorithm>

bool IdentitySet::Insert(uint64_t identity) {
  if (runs_.empty()) runs_.resize(size_t{1} << kRunBits);
  std::vector<uint64_t>& run = runs_[identity >> (64 - kRunBits)];
  const size_t at = std::lower_bound(run.begin(), run.end(), identity) - run.begin();
  if (at < run.size() && run[at] == identity) return false;
  // Grow by half, not double: runs are many and small, so their slack is the cost.
  if (run.size() == run.capacity()) run.reserve(run.size() + run.size() / 2 + 4);
  run.insert(run.begin() + static_cast<std::ptrdiff_t>(at), identity);
  ++size_;
  return true;
}
