// Benchmark of lormix report: writes a record file like a busy line's year
// (default one million records of 100,000 distinct units; about 2 % up to
// date, 1 % no image fits, 4 % failed, one in twenty through a bridge), then
// runs `REPORT_PROGRAM report FILE --json` on it and prints records per
// second, the CPU time and the peak memory of that process.
//
//   lormix_report_bench REPORT_PROGRAM [RECORDS [UNITS [FILE]]]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/record_reader.h"

namespace {

uint64_t state = 88172645463325252ull;
uint64_t Next() {  // xorshift64: the same file every time
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

std::string Device(const char* role, uint64_t unit, const char* image, const char* noImage, int progress,
                   const char* stateText, bool after) {
  char identity[128];
  std::snprintf(identity, sizeof identity, "{\"id_a\":%llu,\"id_b\":%llu,\"h\":\"0A21\",\"b\":\"0235\",\"s\":\"0100\"}",
                static_cast<unsigned long long>(unit / 1000 + 1), static_cast<unsigned long long>(unit % 1000));
  std::string d = std::string("{\"role\":\"") + role + "\",\"before\":" + identity + ",\"after\":" +
                  (after ? identity : "null") + ",\"image\":" +
                  (image ? std::string("{\"name\":\"") + image + "\",\"version\":\"01.20\"}" : "null") +
                  ",\"no_image\":" + (noImage ? std::string("\"") + noImage + "\"" : "null") + ",\"progress\":" +
                  (progress >= 0 ? std::to_string(progress) : "null") + ",\"state\":\"" + stateText + "\"}";
  return d;
}

void Generate(const char* path, uint64_t records, uint64_t units) {
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    std::perror(path);
    std::exit(2);
  }
  int64_t t = 1767254400000;  // 2026-01-01T08:00:00Z
  const int64_t step = 31536;  // one record every ~31.5 s: a million is a year
  for (uint64_t i = 0; i < records; ++i) {
    t += step;
    const uint64_t unit = Next() % units;
    const unsigned roll = static_cast<unsigned>(Next() % 100);
    const bool bridge = Next() % 20 == 0;
    int result = 0;
    const char* text = "updated";
    int64_t duration = 21000 + static_cast<int64_t>(Next() % 4000);
    std::string devices;
    if (roll < 2) {
      result = 122, text = "the device is up to date", duration = 1000 + static_cast<int64_t>(Next() % 50);
      devices = Device("direct", unit, nullptr, "up to date", -1, "up-to-date", false);
    } else if (roll < 3) {
      result = 121, text = "no image fits the device", duration = 1000 + static_cast<int64_t>(Next() % 50);
      devices = Device("direct", unit, nullptr, "no image fits", -1, "no-image", false);
    } else if (roll < 7) {
      result = roll == 3 ? 1 : 201;
      text = roll == 3 ? "device lost: not detected, or the final frame not echoed"
                       : "an image frame was not accepted in five attempts";
      duration = 3000 + static_cast<int64_t>(Next() % 15000);
      devices = Device("direct", unit, "TQ410_EN", nullptr, static_cast<int>(Next() % 100), "failed", false);
    } else if (bridge) {
      duration += 20000;
      devices = Device("bridge", unit, "TQ410_EN", nullptr, 100, "committed", true) + "," +
                Device("behind-bridge", (unit + units / 2) % units, "TQ410_CZ", nullptr, 100, "committed", true);
    } else {
      devices = Device("direct", unit, "TQ410_EN", nullptr, 100, "committed", true);
    }
    const unsigned adapter = static_cast<unsigned>(Next() % 8) + 1;
    std::fprintf(f,
                 "{\"v\":1,\"start\":\"%s\",\"end\":\"%s\",\"duration_ms\":%lld,\"host\":\"bench-%u\","
                 "\"adapter\":\"LMXU%04u\",\"path\":\"%s\",\"devices\":[%s],\"result\":%d,\"result_text\":\"%s\","
                 "\"retried_frames\":%u}\n",
                 FormatUtcMillis(t - duration).c_str(), FormatUtcMillis(t).c_str(), static_cast<long long>(duration),
                 (adapter - 1) / 3 + 1, adapter, bridge && result == 0 ? "bridge" : "direct", devices.c_str(), result,
                 text, static_cast<unsigned>(Next() % 3));
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lormix_report_bench REPORT_PROGRAM [RECORDS [UNITS [FILE]]]\n");
    return 2;
  }
  const uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const uint64_t units = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000;
  const std::string path = argc > 4 ? argv[4] : "report-bench.jsonl";
  Generate(path.c_str(), records, units);
  std::FILE* sized = std::fopen(path.c_str(), "r");
  std::fseek(sized, 0, SEEK_END);
  const long bytes = std::ftell(sized);
  std::fclose(sized);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
    execl(argv[1], argv[1], "report", path.c_str(), "--json", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "lormix_report_bench: the report failed (status %d)\n", status);
    return 1;
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("report: %llu records (%.0f MB), %llu distinct units: %.2f s, %.0f records/s, CPU %.2f s, peak memory %.1f MB\n",
              static_cast<unsigned long long>(records), static_cast<double>(bytes) / 1e6,
              static_cast<unsigned long long>(units), wall, static_cast<double>(records) / wall, cpu,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
