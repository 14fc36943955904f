// lormix_json_lines_check: checks that every line of a record file is one
// whole JSON value with the record's fields (docs/update-record.md), for the
// stage scripts. Prints the number of records; exit 0 all good, 1 a bad line
// (named on stderr), 2 usage or unreadable file.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/station/json_value.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lormix_json_lines_check RECORD_FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "lormix_json_lines_check: cannot read %s\n", argv[1]);
    return 2;
  }
  static const char* const kFields[] = {"v", "start", "end", "duration_ms", "host", "adapter", "path",
                                        "devices", "result", "result_text", "retried_frames"};
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (in.eof()) {
      std::fprintf(stderr, "%s:%d: last line has no newline\n", argv[1], n);
      return 1;
    }
    JsonValue v;
    std::string why;
    if (!ParseJson(line, &v, &why)) {
      std::fprintf(stderr, "%s:%d: not JSON: %s\n", argv[1], n, why.c_str());
      return 1;
    }
    if (v.order.size() != sizeof kFields / sizeof kFields[0]) {
      std::fprintf(stderr, "%s:%d: %zu fields, expected %zu\n", argv[1], n, v.order.size(),
                   sizeof kFields / sizeof kFields[0]);
      return 1;
    }
    for (size_t i = 0; i < v.order.size(); ++i)
      if (v.order[i] != kFields[i]) {
        std::fprintf(stderr, "%s:%d: field %zu is %s, expected %s\n", argv[1], n, i + 1, v.order[i].c_str(), kFields[i]);
        return 1;
      }
  }
  std::printf("%d\n", n);
  return 0;
}
