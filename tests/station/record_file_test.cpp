// The record file under stress: appenders in several processes at once, a
// torn last line left by a crash, a write cut short by a full disk, a file
// that cannot be opened. Every line left behind must be one whole record.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "records/record_file.h"
#include "tests/station/json_value.h"
#include "tests/station/temp_folder.h"

// A file system without locks, as some network mounts are: while set, every
// flock of this process fails with ENOLCK.
bool locksFail = false;

extern "C" int flock(int fd, int operation) noexcept {
  if (locksFail) {
    errno = ENOLCK;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}

// While set, the file every fsync of this process reaches is noted (device, inode).
bool noteSyncs = false;
std::vector<std::pair<dev_t, ino_t>> synced;

extern "C" int fsync(int fd) {
  if (noteSyncs) {
    struct stat st;
    if (fstat(fd, &st) == 0) synced.emplace_back(st.st_dev, st.st_ino);
  }
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A record of `size` bytes or so, distinct per writer and sequence number.
std::string Record(int writer, int seq, size_t size) {
  std::string line = "{\"writer\":" + std::to_string(writer) + ",\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
  line.append(size, static_cast<char>('a' + (writer + seq) % 26));
  return line + "\"}";
}

class RecordFileTest : public TempFolderTest {
 protected:
  RecordFileTest() : TempFolderTest("lormix-recfile", "records.jsonl") {}
  void Close() override { RecordFileClose(); }
  void WriteRaw(const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  // A file that ends as `before`, then one append of {"n":2}: the file is `after`.
  struct AppendCase {
    const char* what;
    std::string before, after;
  };
  void ExpectAppendedTo(const std::vector<AppendCase>& cases) {
    for (const AppendCase& c : cases) {
      SCOPED_TRACE(c.what);
      WriteRaw(c.before);
      ASSERT_EQ(RecordFileOpen(path.c_str()), "");
      EXPECT_EQ(RecordFileAppend("{\"n\":2}"), "");
      RecordFileClose();
      EXPECT_EQ(ReadAll(path), c.after);
    }
  }
};

TEST_F(RecordFileTest, AppendersInSeveralProcessesNeverInterleave) {
  constexpr int kWriters = 6, kRecords = 60;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!RecordFileOpen(path.c_str()).empty()) _exit(10);
      // Sizes up to 20 KB, far beyond what a pipe writes atomically.
      for (int i = 0; i < kRecords; ++i)
        if (!RecordFileAppend(Record(w, i, 100 + (i * 7919 + w * 104729) % 20000)).empty()) _exit(11);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  const std::string text = ReadAll(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::map<int, std::vector<int>> seen;
  for (const std::string& line : Lines(text)) {
    JsonValue v;
    std::string why;
    ASSERT_TRUE(ParseJson(line, &v, &why)) << why << ": " << line.substr(0, 80);
    const int w = static_cast<int>(v["writer"].number), seq = static_cast<int>(v["seq"].number);
    EXPECT_EQ(line, Record(w, seq, 100 + (seq * 7919 + w * 104729) % 20000)) << "whole and unaltered";
    seen[w].push_back(seq);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWriters));
  for (auto& [w, seqs] : seen) {
    ASSERT_EQ(seqs.size(), static_cast<size_t>(kRecords)) << "writer " << w;
    for (int i = 0; i < kRecords; ++i) EXPECT_EQ(seqs[i], i) << "each writer's records in its order";
  }
}

TEST_F(RecordFileTest, ATornLastLineFromACrashIsCutAwayBeforeTheNextRecord) {
  const std::vector<AppendCase> cases = {
      {"empty file", "", "{\"n\":2}\n"},
      {"whole lines", "{\"n\":1}\n", "{\"n\":1}\n{\"n\":2}\n"},
      {"a torn record", "{\"n\":1}\n{\"v\":1,\"st", "{\"n\":1}\n{\"n\":2}\n"},
      {"torn after its first byte", "{\"n\":1}\n{", "{\"n\":1}\n{\"n\":2}\n"},
      {"only a torn record", "{\"v\":1", "{\"n\":2}\n"},
      {"a torn record longer than one read", "{\"n\":1}\n{\"v\":1,\"x\":\"" + std::string(10000, 'x'),
       "{\"n\":1}\n{\"n\":2}\n"},
  };
  ExpectAppendedTo(cases);
}

// A record that lost only its newline (a power cut took the last byte, an
// editor stripped it) is whole: the report counts it, so the next append keeps
// it and puts its newline back. Only what is no whole record is cut.
TEST_F(RecordFileTest, AWholeLastRecordWithoutItsNewlineIsKept) {
  const std::string whole = R"({"v":1,"host":"a}b","devices":[{"x":"{\"v\":"}],"result":0})";
  const std::vector<AppendCase> cases = {
      {"the only record", whole, whole + "\n{\"n\":2}\n"},
      {"after other records", "{\"n\":1}\n" + whole, "{\"n\":1}\n" + whole + "\n{\"n\":2}\n"},
      {"a record of a newer format", "{\"v\":2}", "{\"v\":2}\n{\"n\":2}\n"},
      {"torn before its closing brace", "{\"n\":1}\n" + whole.substr(0, whole.size() - 1), "{\"n\":1}\n{\"n\":2}\n"},
      {"torn inside a string", "{\"n\":1}\n" + whole.substr(0, 20), "{\"n\":1}\n{\"n\":2}\n"},
  };
  ExpectAppendedTo(cases);
}

// A new file is on the disk only once its folder's entry is: the folder is
// synced when the record file is created there, by any form of path.
TEST_F(RecordFileTest, ANewRecordFileHasItsFolderSynced) {
  struct stat folder;
  ASSERT_EQ(stat(dir.c_str(), &folder), 0);
  const auto folderSynced = [&] {
    for (const auto& [dev, ino] : synced)
      if (dev == folder.st_dev && ino == folder.st_ino) return true;
    return false;
  };
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "a name in the working folder" : "a path");
    std::remove(path.c_str());
    if (relative) {
      ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    synced.clear();
    noteSyncs = true;
    const std::string error = RecordFileOpen(relative ? "records.jsonl" : path.c_str());
    noteSyncs = false;
    if (relative) {
      ASSERT_EQ(chdir(here), 0);
    }
    ASSERT_EQ(error, "");
    RecordFileClose();
    EXPECT_TRUE(folderSynced());
  }
}

// Only the start of a record is cut. Another program's file given as
// --record by mistake, or one edited by hand, is refused whole, and left
// exactly as it was.
TEST_F(RecordFileTest, AFileThatDoesNotEndInARecordIsRefusedAndLeftAlone) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a text without a last newline", "line one\nline two"},
      {"a JSON object not a record", "{\"n\":1}\n{\"name\":\"x\""},
      {"no newline at all", "#!/bin/sh\nexit 0"},
      {"binary bytes", std::string("{\"v\":1,\"a\":\"") + "\x01\xff"},
      {"a tail longer than any record", "{\"v\":1,\"x\":\"" + std::string(70000, 'x')},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    WriteRaw(text);
    const std::string error = RecordFileOpen(path.c_str());
    EXPECT_NE(error.find("the update record " + path + " does not end with a whole record"), std::string::npos)
        << error;
    EXPECT_NE(error.find("give another --record file"), std::string::npos) << error;
    EXPECT_FALSE(RecordFileIsOpen());
    EXPECT_EQ(ReadAll(path), text) << "untouched";
  }
  // A foreign tail that appears after the file was opened is refused at the append.
  WriteRaw("{\"v\":1}\n");
  ASSERT_EQ(RecordFileOpen(path.c_str()), "");
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "hand-written";
  }
  EXPECT_NE(RecordFileAppend("{\"v\":2}").find("does not end with a whole record"), std::string::npos);
  EXPECT_EQ(ReadAll(path), "{\"v\":1}\nhand-written");
}

// Without the lock, appends of other processes could interleave and a repair
// could cut a record another process is writing: no lock, no record.
TEST_F(RecordFileTest, ALockThatCannotBeTakenIsARecordError) {
  WriteRaw("{\"v\":1}\n{\"v\":1,\"st");
  locksFail = true;
  const std::string atOpen = RecordFileOpen(path.c_str());
  locksFail = false;
  EXPECT_NE(atOpen.find("cannot lock the update record " + path + ": No locks available"), std::string::npos)
      << atOpen;
  EXPECT_NE(atOpen.find("on a local disk"), std::string::npos) << atOpen;
  EXPECT_FALSE(RecordFileIsOpen());

  ASSERT_EQ(RecordFileOpen(path.c_str()), "");
  locksFail = true;
  const std::string atAppend = RecordFileAppend("{\"v\":2}");
  locksFail = false;
  EXPECT_NE(atAppend.find("cannot lock the update record"), std::string::npos) << atAppend;
  EXPECT_EQ(ReadAll(path), "{\"v\":1}\n{\"v\":1,\"st") << "nothing cut, nothing written";
}

// A file size limit makes the kernel take only part of a write, as a disk
// that fills up in the middle of a record does.
TEST_F(RecordFileTest, AShortWriteIsAnErrorAndLeavesNoPartOfTheRecord) {
  const std::string earlier = "{\"n\":1}\n{\"n\":2}\n";
  WriteRaw(earlier);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {static_cast<rlim_t>(earlier.size() + 40), static_cast<rlim_t>(earlier.size() + 40)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    if (!RecordFileOpen(path.c_str()).empty()) _exit(11);
    const std::string error = RecordFileAppend(Record(0, 0, 500));
    if (error.find("short write (40 of ") == std::string::npos) _exit(12);
    if (error.find("another --record file") == std::string::npos) _exit(13);
    // A record that fits still goes in after the failed one.
    if (!RecordFileAppend("{\"n\":3}").empty()) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
  EXPECT_EQ(ReadAll(path), earlier + "{\"n\":3}\n");
}

TEST_F(RecordFileTest, WhatCannotBeOpenedOrWrittenSaysSo) {
  EXPECT_EQ(RecordFileAppend("{}"), "no update record file is open");
  const std::string missing = In("no-such-folder/records.jsonl");
  const std::string error = RecordFileOpen(missing.c_str());
  EXPECT_NE(error.find("cannot open the update record " + missing + ": No such file or directory"),
            std::string::npos) << error;
  EXPECT_NE(error.find("writable folder"), std::string::npos) << error;
  EXPECT_FALSE(RecordFileIsOpen());
}

// On a real file system that fills up: a tmpfs of a few pages, when this
// process may mount one (root outside a restricted container).
TEST_F(RecordFileTest, AFullFileSystemStopsTheRecord) {
  const std::string mountPoint = In("tiny");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  if (geteuid() != 0 || mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=8k") != 0) {
    rmdir(mountPoint.c_str());
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const std::string file = mountPoint + "/records.jsonl";
  ASSERT_EQ(RecordFileOpen(file.c_str()), "");
  std::string error;
  int written = 0;
  for (; written < 1000 && error.empty(); ++written) error = RecordFileAppend(Record(1, written, 900));
  RecordFileClose();
  const std::string text = ReadAll(file);
  umount(mountPoint.c_str());
  rmdir(mountPoint.c_str());
  EXPECT_NE(error.find("cannot write the update record to " + file), std::string::npos) << error;
  const std::vector<std::string> lines = Lines(text);
  EXPECT_EQ(lines.size(), static_cast<size_t>(written - 1)) << "every record before the failure, no part of it";
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  for (const std::string& line : lines) {
    JsonValue v;
    std::string why;
    EXPECT_TRUE(ParseJson(line, &v, &why)) << why;
  }
}

}  // namespace
