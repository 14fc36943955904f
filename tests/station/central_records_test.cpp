// The parts of forwarding that need no server: a record's key and what
// --to / --from accept. The forwarding itself runs against a real
// PostgreSQL in scripts/checks/82-central-records.sh.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "records/odbc_session.h"
#include "records/record_identity.h"
#include "tests/station/temp_folder.h"

namespace {

// 128-bit FNV-1a's published values: the key is the same on every system.
TEST(RecordKey, LineKeyIsFnv1a128) {
  EXPECT_EQ(LineKey(""), "line:6c62272e07bb014262b821756295c58d");
  EXPECT_EQ(LineKey("a"), "line:d228cb696f1a8caf78912b704e4a8964");
  EXPECT_EQ(LineKey("foobar"), "line:343e1662793c64bf6f0d3597ba446f18");
}

TEST(RecordKey, AnIdWinsOverTheLine) {
  EXPECT_EQ(RecordKey("{\"v\":2}", "0f3c"), "id:0f3c");
  EXPECT_EQ(RecordKey("{\"v\":2}", ""), LineKey("{\"v\":2}"));
  // Lines a byte apart are other records.
  EXPECT_NE(LineKey("{\"v\":2,\"end\":\"1\"}"), LineKey("{\"v\":2,\"end\":\"2\"}"));
}

// A key the column cannot hold as it is (a NUL cut it short; more than 200
// characters was refused) is the id's hash: ids never share a key, and
// every id that was stored as it is keeps its key.
TEST(RecordKey, AnIdTheColumnCannotHoldIsHashed) {
  using namespace std::string_literals;
  const std::string nulA = "st3\0a"s, nulB = "st3\0b"s;
  EXPECT_EQ(RecordKey("{}", nulA).rfind("idh:", 0), 0u);
  EXPECT_NE(RecordKey("{}", nulA), RecordKey("{}", nulB));
  EXPECT_NE(RecordKey("{}", nulA), RecordKey("{}", "st3"));
  EXPECT_EQ(RecordKey("{}", std::string(kKeyIdMax, 'x')), "id:" + std::string(kKeyIdMax, 'x'));
  EXPECT_EQ(RecordKey("{}", std::string(kKeyIdMax + 1, 'x')).rfind("idh:", 0), 0u);
  EXPECT_NE(RecordKey("{}", std::string(250, 'x')), RecordKey("{}", std::string(250, 'x') + "y"));
  // Characters, not bytes: 197 two-byte characters fit as ever.
  std::string wide;
  for (size_t i = 0; i < kKeyIdMax; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(RecordKey("{}", wide), "id:" + wide);
  EXPECT_EQ(RecordKey("{}", wide + "\xC3\xA9").rfind("idh:", 0), 0u);
}

TEST(StorableText, EscapesOnlyWhatATextColumnCannotHold) {
  using namespace std::string_literals;
  const struct {
    std::string in, out;
  } cases[] = {
      {"LMX00001", "LMX00001"},
      {"LMX\0001"s, "LMX\\x001"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\\xffb"},       // no UTF-8 byte
      {"a\xC3", "a\\xc3"},              // a sequence cut short
      {"\xC0\x80", "\\xc0\\x80"},      // an overlong NUL
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"C:\\lines\\x.jsonl", "C:\\lines\\x.jsonl"},  // a backslash stays
  };
  for (const auto& c : cases) EXPECT_EQ(StorableText(c.in), c.out) << c.in;
}

class ResolveConnectionTest : public TempFolderTest {
 protected:
  ResolveConnectionTest() : TempFolderTest("lormix-dsn", "dsn.txt") {}
};

TEST_F(ResolveConnectionTest, NamesStringsFilesAndVariables) {
  const std::string file = path;
  std::ofstream(file) << "Driver={PostgreSQL Unicode};Server=db;Uid=u\r\nignored\n";
  setenv("LORMIX_TEST_DSN", "DSN=line", 1);
  struct Case {
    std::string given, connection;  // connection empty: refused
  };
  const Case cases[] = {
      {"factory", "DSN=factory"},
      {"Driver={PostgreSQL Unicode};Server=db;Database=d", "Driver={PostgreSQL Unicode};Server=db;Database=d"},
      {"@" + file, "Driver={PostgreSQL Unicode};Server=db;Uid=u"},
      {"env:LORMIX_TEST_DSN", "DSN=line"},
      {"env:LORMIX_TEST_UNSET", ""},
      {"@" + In("missing"), ""},
      // A password on the command line: every user's ps shows it.
      {"Driver=x;Server=db;PWD=secret", ""},
      {"Driver=x;Server=db;password=secret", ""},
      {"Driver=x;Server=db; Pwd = secret", ""},
      {"Driver=x;Server=db;SSLPassword=secret", ""},
      // The driver's own layer takes one too.
      {"Driver={PostgreSQL Unicode};Server=db;pqopt={password=secret}", ""},
      {"Driver={PostgreSQL Unicode};Server=db;pqopt={sslmode=require password=secret};Uid=u", ""},
      {"Driver={PostgreSQL Unicode};Server=db;pqopt={sslmode=require};Uid=u",
       "Driver={PostgreSQL Unicode};Server=db;pqopt={sslmode=require};Uid=u"},
  };
  for (const Case& c : cases) {
    std::string connection, error;
    const bool ok = ResolveConnection(c.given, &connection, &error);
    EXPECT_EQ(ok, !c.connection.empty()) << c.given << ": " << error;
    if (ok) EXPECT_EQ(connection, c.connection) << c.given;
    else EXPECT_FALSE(error.empty()) << c.given;
  }
}

// A file holding a password that others may read is refused until chmod 600.
TEST_F(ResolveConnectionTest, APasswordFileMustBePrivate) {
  const std::string file = path;
  for (const std::string text : {"Driver=x;Server=db;Pwd=secret", "Driver=x;Server=db;pqopt={password=secret}"}) {
    std::ofstream(file) << text << "\n";
    std::string connection, error;
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_FALSE(ResolveConnection("@" + file, &connection, &error)) << text;
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(ResolveConnection("@" + file, &connection, &error)) << error;
    EXPECT_EQ(connection, text);
  }
}

}  // namespace
