// The station tests' files: a folder of a test's own under /tmp, made for
// each test and removed with all it holds after it, and the lines of a file.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

// A fixture whose tests write in `dir`, /tmp/PREFIX-XXXXXX, mostly to the
// file `path` in it. A subclass that overrides SetUp calls this one's first;
// what its tests open in the folder it closes in Close.
class TempFolderTest : public ::testing::Test {
 protected:
  TempFolderTest(const char* prefix, const char* file) : prefix_(prefix), file_(file) {}

  void SetUp() override {
    std::string pattern = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    path = In(file_);
  }
  void TearDown() override {
    Close();
    std::error_code ignored;  // what cannot go stays in /tmp
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  // Closes what the test opened in the folder, before the folder goes.
  virtual void Close() {}
  // Returns the path of `name` in the folder.
  std::string In(const std::string& name) const { return dir + "/" + name; }

  std::string dir, path;  // empty until SetUp made them

 private:
  std::string prefix_, file_;
};

// Returns the lines of the file at `path` without their line ends; none when
// it cannot be read.
inline std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
