// Record lines parsed a batch ahead, on a second thread: parsing is most of a
// report's work. While the second thread parses a batch, this one gathers the
// next, then parses with it what is left of the batch, then takes in its
// records in order while the second thread starts on the next.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records/record_reader.h"

// A line and what ParseRecordLine made of it. An empty line is not parsed.
// A caller that needs to know where a line came from derives from this.
struct ParsedLine {
  std::string line;
  int parsed = 0;  // ParseRecordLine's answer
  std::string why;
  RecordedCycle record;
};

// Calls `next` for lines (it fills in the item and returns true, or returns
// false: no more), parses them in batches on a second thread, and calls
// `take` for each in the order they came, on this thread, while the next
// batch is parsed; `take` returns false to stop. Items are reused: their
// strings keep their room from one batch to the next.
template <typename Item>
void ParseAhead(const std::function<bool(Item&)>& next, const std::function<bool(Item&)>& take) {
  constexpr size_t kBatchLines = 512;
  constexpr size_t kClaim = 16;  // lines taken at a time by either thread
  struct Batch {
    std::vector<Item> items = std::vector<Item>(kBatchLines);
    size_t count = 0;
    std::atomic<size_t> claimed{0};  // lines taken for parsing so far
    // Parses lines of the batch until none is left to take. Both threads
    // run it: this one too, once the next batch is gathered, so that neither
    // waits for the other.
    void Parse() {
      for (size_t at; (at = claimed.fetch_add(kClaim)) < count;)
        for (size_t i = at; i < std::min(at + kClaim, count); ++i)
          if (!items[i].line.empty()) items[i].parsed = ParseRecordLine(items[i].line, &items[i].record, &items[i].why);
    }
  } batches[2];
  bool more = true;
  auto gather = [&](Batch& batch) {
    batch.count = 0;
    batch.claimed = 0;
    while (more && batch.count < kBatchLines && (more = next(batch.items[batch.count]))) ++batch.count;
  };
  // One parser thread for the whole read (a thread per batch costs more than
  // it saves). A batch handed to it is not touched here until Wait says it is
  // done, and the thread is ended before leaving, whatever leaves.
  struct Parser {
    std::mutex mutex;
    std::condition_variable changed;
    Batch* batch = nullptr;  // handed over, not yet parsed
    bool quit = false;
    std::exception_ptr failed;
    std::thread thread{[this] { Run(); }};

    void Run() {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        changed.wait(lock, [this] { return batch != nullptr || quit; });
        if (batch == nullptr) return;
        Batch& work = *batch;
        lock.unlock();
        try {
          work.Parse();
        } catch (...) {
          failed = std::current_exception();
        }
        lock.lock();
        batch = nullptr;
        changed.notify_all();
      }
    }
    void Start(Batch& work) {
      std::lock_guard<std::mutex> lock(mutex);
      batch = &work;
      changed.notify_all();
    }
    void Wait() {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [this] { return batch == nullptr; });
      if (failed) std::rethrow_exception(std::exchange(failed, nullptr));
    }
    ~Parser() {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return batch == nullptr; });
        quit = true;
        changed.notify_all();
      }
      thread.join();
    }
  } parser;

  int current = 0;
  gather(batches[current]);
  parser.Start(batches[current]);
  while (batches[current].count > 0) {
    Batch& parsing = batches[current];
    Batch& following = batches[1 - current];
    gather(following);
    parsing.Parse();
    parser.Wait();
    if (following.count > 0) parser.Start(following);
    for (size_t i = 0; i < parsing.count; ++i)
      if (!take(parsing.items[i])) return;
    current = 1 - current;
  }
  parser.Wait();
}
