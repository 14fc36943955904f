// The identities (64-bit digests) of the records a report has counted, to
// count a record given twice once. A million records take about 10 MB, where
// a node-based set took 45: digests sit in sorted runs, one per value of
// their top 16 bits, so a run grows alone (no table-wide rehash that holds
// the old table and the new one at once) and a look-up touches one run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class IdentitySet {
 public:
  // Adds `identity`; false when it was there already.
  bool Insert(uint64_t identity);
  size_t size() const { return size_; }

 private:
  static constexpr int kRunBits = 16;
  std::vector<std::vector<uint64_t>> runs_;  // allocated by the first Insert (1.5 MB: not for a stack)
  size_t size_ = 0;
};
