// A thin wrapper over ODBC's ANSI entry points: the same calls on unixODBC
// (Linux) and odbc32 (Windows). Texts are passed as bytes; the records are
// ASCII (the writer escapes everything else), so no wide calls are needed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Cuts off every session's call under way (within a tenth of a second) and
// fails every later one: for a signal handler (only sets an atomic flag).
void AbandonDatabaseCalls();

class OdbcSession {
 public:
  OdbcSession();
  ~OdbcSession();
  OdbcSession(const OdbcSession&) = delete;
  OdbcSession& operator=(const OdbcSession&) = delete;

  // Connects with `connection` (a connection string, "DSN=name;..." for a
  // data source of odbc.ini), giving up after `timeoutSeconds` to log in;
  // each call (statement, fetch, commit) is then bounded by the same time on
  // this side too: the server's statement_timeout does nothing for a server
  // or network that has stopped answering. A call past its bound is cut off:
  // the connection is dropped under the driver (its socket shut down), the
  // call fails with "HYT00: ... did not answer within N s" and the session
  // is no longer connected. Autocommit is off.
  bool Connect(const std::string& connection, unsigned timeoutSeconds, std::string* error);
  bool Connected() const;
  void Disconnect();

  // One statement without parameters; *rows (if given) the rows it changed.
  bool Execute(const std::string& sql, std::string* error, int64_t* rows = nullptr);

  // A prepared statement with text parameters: Prepare once, then
  // Run with one value per marker (a null pointer for SQL NULL).
  bool Prepare(const std::string& sql, std::string* error);
  bool Run(const std::vector<const std::string*>& values, std::string* error, int64_t* rows);

  // Rows of a query, column by column as text (empty with *null set for NULL).
  bool Query(const std::string& sql, const std::vector<std::string>& params, std::string* error);
  bool Fetch(std::vector<std::string>* columns, std::string* error);

  bool Commit(std::string* error);
  void Rollback();

  struct Handles;  // the driver's handles and the watchdog's state

 private:
  class Bound;
  // A fresh statement handle in place of the last.
  bool NewStatement(std::string* error);
  std::unique_ptr<Handles> h_;
};

// The ODBC connection string for what --to / --from names: a connection
// string (it holds '=') as given, "DSN=name" for a bare name; "@FILE" reads
// the first line of FILE, "env:VAR" the environment variable VAR. Returns
// false with *error (one line naming the fix). A password given on the
// command line itself is refused.
bool ResolveConnection(const std::string& given, std::string* connection, std::string* error);
