/*
 * Runs ODBC calls on one connection under a time limit that a second thread enforces. A Bound
 * around the driver calls writes a deadline into the shared Handles; once it has passed, Watch
 * shuts the socket down or cancels the statement, and Fail reports a timeout and marks the session
 * broken. Connect comes first, Prepare before Run and Query before Fetch, all on one statement
 * handle that the next Execute, Prepare or Query replaces. ResolveConnection stands apart: it
 * turns a command line argument into the string for Connect.
 */
#include "records/odbc_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#ifndef _WIN32
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The mutex guards what the calling thread and the watchdog share while both run: quit, deadline,
// active and cutOff. The socket and its addresses are written before the watchdog starts, and not
// again until it has been joined.
struct OdbcSession::Handles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool connected = false;
  unsigned timeout = 10;
  std::vector<SQLLEN> lengths;
  std::vector<std::string> bound;  // Query's parameters, kept while the statement runs

  // The watchdog: a thread that cuts off a call past its bound.
  std::mutex mutex;
  std::condition_variable changed;
  std::thread watchdog;
  bool quit = false;
  int64_t deadline = 0;      // steady-clock ms when the call under way is cut off; 0: none under way
  SQLHSTMT active = SQL_NULL_HSTMT;  // its statement, for SQLCancel
  bool cutOff = false;       // the watchdog cut the last call off
  bool broken = false;       // a call was cut off: the connection is of no more use
  int socket = -1;           // the connection's socket (POSIX), -1 when not known
  std::string peer, local;   // its addresses, to know it is still that socket
};

namespace {

// One flag for the whole process, read by the watchdog of each session. Nothing clears it, so once
// it is set a later Connect fails at once.
std::atomic<bool> abandoned{false};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

#ifndef _WIN32
// The socket descriptors open in this process.
std::set<int> Sockets() {
  std::set<int> fds;
  auto add = [&](int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.insert(fd);
  };
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') add(std::atoi(e->d_name));
    closedir(dir);
  } else {
    for (int fd = 0; fd < 1024; ++fd) add(fd);
  }
  return fds;
}

std::string Address(int fd, bool peer) {
  sockaddr_storage a {};
  socklen_t n = sizeof a;
  if ((peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n)) != 0)
    return {};
  return std::string(reinterpret_cast<const char*>(&a), n);
}
#endif

}  // namespace

void AbandonDatabaseCalls() { abandoned.store(true); }

// Marks a call under way for the watchdog while it lives.
class OdbcSession::Bound {
 public:
  // Starts the clock: with a timeout of 10 the deadline is 10000 ms from now. Bounds may not nest,
  // since the destructor of the inner one would clear the deadline of the outer; hence callers run
  // NewStatement, which has its own, before they create theirs.
  Bound(Handles& h, SQLHSTMT stmt) : h_(h) {
    std::lock_guard<std::mutex> lock(h_.mutex);
    h_.cutOff = false;
    h_.active = stmt;
    h_.deadline = NowMs() + int64_t{h_.timeout} * 1000;
  }
  // Watch holds the mutex while it cancels or shuts down, so this waits for it to finish;
  // afterwards a deadline of 0 keeps it off a statement handle that may be freed next.
  ~Bound() {
    std::lock_guard<std::mutex> lock(h_.mutex);
    h_.deadline = 0;
    h_.active = SQL_NULL_HSTMT;
  }
  // The call's error: the watchdog's when it cut the call off.
  bool Fail(std::string* error, const std::string& diagnostics) {
    // Returns false whatever happened, so that a caller can return its result directly. The
    // abandoned flag is tested first because a call ended that way has cutOff set too and would
    // otherwise be reported as a timeout.
    std::lock_guard<std::mutex> lock(h_.mutex);
    *error = abandoned.load() ? "HY008: stopped (Ctrl+C or SIGTERM) with a call to the database under way"
             : h_.cutOff      ? "HYT00: the database did not answer within " + std::to_string(h_.timeout) +
                               " s (the connection was dropped on this side)"
                              : diagnostics;
    if (h_.cutOff) h_.broken = true;
    return false;
  }
  // Whether the watchdog cut the call off (though the driver called it done).
  bool CutOff() {
    std::lock_guard<std::mutex> lock(h_.mutex);
    if (h_.cutOff) h_.broken = true;
    return h_.cutOff;
  }

 private:
  Handles& h_;
};

namespace {

// The diagnostics of a handle as one line: "SQLSTATE: message".
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string text;
  for (SQLSMALLINT i = 1; i <= 3; ++i) {
    SQLCHAR state[6] = {0}, message[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length))) break;
    if (!text.empty()) text += "; ";
    text += reinterpret_cast<const char*>(state);
    text += ": ";
    std::string m(reinterpret_cast<const char*>(message));
    for (char& c : m)
      if (c == '\n' || c == '\r') c = ' ';
    while (!m.empty() && m.back() == ' ') m.pop_back();
    text += m;
  }
  return text.empty() ? "no diagnostics from the driver" : text;
}

}  // namespace

OdbcSession::OdbcSession() : h_(new Handles) {}
// The watchdog has to be joined before Handles goes: destroying a running std::thread ends the
// process.
OdbcSession::~OdbcSession() { Disconnect(); }

// A broken session answers false here although `connected` stays true, because Disconnect still
// needs that flag to stop the watchdog and release the driver's connection.
bool OdbcSession::Connected() const { return h_->connected && !h_->broken; }

namespace {

// Cuts off the call under way once it is past its bound, or at once when
// the process asked every call to end. With the socket known it is shut
// down: the driver's wait ends with an error whatever the server does (a
// stopped backend answers no cancel); else the statement is cancelled,
// which a server that is slow but alive honours.
void Watch(OdbcSession::Handles& h) {
  std::unique_lock<std::mutex> lock(h.mutex);
  while (!h.quit) {
    // Neither a new Bound nor AbandonDatabaseCalls wakes the thread, only Disconnect does, so a
    // cut comes up to about 100 ms after it is due. The mutex is given up during this wait and
    // held for the rest of the loop.
    h.changed.wait_for(lock, std::chrono::milliseconds(100));
    if (h.quit || h.deadline == 0 || h.cutOff || (NowMs() < h.deadline && !abandoned.load())) continue;
    h.cutOff = true;
#ifndef _WIN32
    if (h.socket >= 0) {
      // The driver may have closed its socket and the number may now belong to another one, so
      // both addresses are read again and a descriptor that no longer matches is left alone.
      if (Address(h.socket, true) == h.peer && Address(h.socket, false) == h.local) shutdown(h.socket, SHUT_RDWR);
      continue;
    }
#endif
    if (h.active != SQL_NULL_HSTMT) SQLCancel(h.active);
  }
}

}  // namespace

bool OdbcSession::Connect(const std::string& connection, unsigned timeoutSeconds, std::string* error) {
  Disconnect();
  h_->timeout = timeoutSeconds;
  if (abandoned.load()) {
    *error = "HY008: stopped";
    return false;
  }
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h_->env))) {
    *error = "no ODBC environment: is the ODBC driver manager installed?";
    return false;
  }
  SQLSetEnvAttr(h_->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, h_->env, &h_->dbc);
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeoutSeconds)), 0);
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeoutSeconds)), 0);
  std::string in = connection;
  SQLCHAR outText[1024];
  SQLSMALLINT outLength = 0;
#ifndef _WIN32
  const std::set<int> before = Sockets();
#endif
  const SQLRETURN r = SQLDriverConnect(h_->dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                                       static_cast<SQLSMALLINT>(in.size()), outText, sizeof outText, &outLength,
                                       SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(r)) {
    *error = Diagnostics(SQL_HANDLE_DBC, h_->dbc);
    Disconnect();
    return false;
  }
  h_->connected = true;
  h_->broken = false;
  h_->socket = -1;
#ifndef _WIN32
  // The connection's socket: the one that login opened (the driver does not
  // name it). Any doubt (none, or several), and the watchdog cancels instead.
  std::set<int> opened;
  // With sockets 5 and 7 before the login and 5, 7 and 9 after it, 9 is taken if it has a peer. A
  // socket that another thread connected meanwhile would make two, and `socket` stays -1.
  for (const int fd : Sockets())
    if (before.count(fd) == 0 && !Address(fd, true).empty()) opened.insert(fd);
  if (opened.size() == 1) {
    h_->socket = *opened.begin();
    h_->peer = Address(h_->socket, true);
    h_->local = Address(h_->socket, false);
  }
#endif
  h_->quit = false;
  h_->watchdog = std::thread(Watch, std::ref(*h_));
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  return true;
}

// Also cleans up after a failed Connect or when nothing was ever connected: a handle is freed if
// it is not null and then set to null. The order is statement, connection, environment, as ODBC
// wants children freed first.
void OdbcSession::Disconnect() {
  if (h_->dbc != SQL_NULL_HDBC) {
    if (h_->connected) {
      {
        Bound bound(*h_, SQL_NULL_HSTMT);  // a server that stopped answering holds no goodbye up
        if (h_->stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_->stmt);
        h_->stmt = SQL_NULL_HSTMT;
        // SQLDisconnect refuses a connection with a transaction open, so work not committed is
        // rolled back first. A broken connection has no server left to ask.
        if (!h_->broken) SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK);
        SQLDisconnect(h_->dbc);
      }
      {
        std::lock_guard<std::mutex> lock(h_->mutex);
        h_->quit = true;
        h_->changed.notify_all();
      }
      // Joined outside the lock, because Watch needs the mutex to wake and see quit.
      h_->watchdog.join();
    }
    if (h_->stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_->stmt);
    h_->stmt = SQL_NULL_HSTMT;
    SQLFreeHandle(SQL_HANDLE_DBC, h_->dbc);
  }
  h_->dbc = SQL_NULL_HDBC;
  if (h_->env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, h_->env);
  h_->env = SQL_NULL_HENV;
  h_->connected = false;
}

bool OdbcSession::NewStatement(std::string* error) {
  if (h_->stmt != SQL_NULL_HSTMT) {
    // The driver may ask the server to forget the statement, and wait for it.
    Bound bound(*h_, SQL_NULL_HSTMT);
    SQLFreeHandle(SQL_HANDLE_STMT, h_->stmt);
    h_->stmt = SQL_NULL_HSTMT;
    if (bound.CutOff()) return bound.Fail(error, "");
  }
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, h_->dbc, &h_->stmt))) {
    *error = Diagnostics(SQL_HANDLE_DBC, h_->dbc);
    return false;
  }
  SQLSetStmtAttr(h_->stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(h_->timeout)), 0);
  return true;
}

bool OdbcSession::Execute(const std::string& sql, std::string* error, int64_t* rows) {
  if (!NewStatement(error)) return false;
  std::string text = sql;
  Bound bound(*h_, h_->stmt);
  const SQLRETURN r = SQLExecDirect(h_->stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  // ODBC 3 answers SQL_NO_DATA to an UPDATE or DELETE that matched no row, which counts as success
  // here.
  if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) return bound.Fail(error, Diagnostics(SQL_HANDLE_STMT, h_->stmt));
  if (rows != nullptr) {
    SQLLEN n = 0;
    SQLRowCount(h_->stmt, &n);
    *rows = n;
  }
  return true;
}

// The prepared statement lives in the session's one statement handle, so an Execute or Query in
// between means preparing again before the next Run.
bool OdbcSession::Prepare(const std::string& sql, std::string* error) {
  if (!NewStatement(error)) return false;
  std::string text = sql;
  Bound bound(*h_, h_->stmt);
  if (!SQL_SUCCEEDED(SQLPrepare(h_->stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()))))
    return bound.Fail(error, Diagnostics(SQL_HANDLE_STMT, h_->stmt));
  return true;
}

bool OdbcSession::Run(const std::vector<const std::string*>& values, std::string* error, int64_t* rows) {
  // Sized before the loop, as the driver is given the address of each element and reads it in
  // SQLExecute. The texts are bound in place, without a copy: they must stay unchanged until that
  // call has returned.
  h_->lengths.assign(values.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string* v = values[i];
    h_->lengths[i] = v == nullptr ? SQL_NULL_DATA : static_cast<SQLLEN>(v->size());
    SQLPOINTER data = v == nullptr ? nullptr : const_cast<char*>(v->data());
    // A VARCHAR may not have column size 0, so an empty text is sent with length 0 and size 1,
    // "abc" with 3 and 3, and a null pointer with SQL_NULL_DATA and 1.
    const SQLULEN size = v == nullptr ? 1 : (v->size() > 0 ? v->size() : 1);
    if (!SQL_SUCCEEDED(SQLBindParameter(h_->stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                        SQL_VARCHAR, size, 0, data, static_cast<SQLLEN>(size), &h_->lengths[i]))) {
      *error = Diagnostics(SQL_HANDLE_STMT, h_->stmt);
      return false;
    }
  }
  Bound bound(*h_, h_->stmt);
  const SQLRETURN r = SQLExecute(h_->stmt);
  if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) return bound.Fail(error, Diagnostics(SQL_HANDLE_STMT, h_->stmt));
  SQLLEN n = 0;
  SQLRowCount(h_->stmt, &n);
  if (rows != nullptr) *rows = n;
  // Closes the cursor but keeps the prepared statement, so that Run can be called again with other
  // values.
  SQLFreeStmt(h_->stmt, SQL_CLOSE);
  if (bound.CutOff()) return bound.Fail(error, "");
  return true;
}

bool OdbcSession::Query(const std::string& sql, const std::vector<std::string>& params, std::string* error) {
  if (!NewStatement(error)) return false;
  // Fetch goes on with the statement when the caller's `params` may be gone, so the driver is
  // given the session's own copy.
  h_->bound = params;
  h_->lengths.assign(params.size(), 0);
  std::string text = sql;
  Bound bound(*h_, h_->stmt);
  if (!SQL_SUCCEEDED(SQLPrepare(h_->stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()))))
    return bound.Fail(error, Diagnostics(SQL_HANDLE_STMT, h_->stmt));
  for (size_t i = 0; i < h_->bound.size(); ++i) {
    h_->lengths[i] = static_cast<SQLLEN>(h_->bound[i].size());
    SQLBindParameter(h_->stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                     h_->bound[i].size() + 1, 0, h_->bound[i].data(), static_cast<SQLLEN>(h_->bound[i].size()), &h_->lengths[i]);
  }
  const SQLRETURN r = SQLExecute(h_->stmt);
  if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) return bound.Fail(error, Diagnostics(SQL_HANDLE_STMT, h_->stmt));
  return true;
}

// Returns false both at the end of the rows and on an error; `*error` is written only for an
// error, so a caller clears it beforehand to tell them apart. A NULL column comes out as an empty
// string.
bool OdbcSession::Fetch(std::vector<std::string>* columns, std::string* error) {
  Bound bound(*h_, h_->stmt);
  const SQLRETURN r = SQLFetch(h_->stmt);
  if (r == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(r)) return bound.Fail(error, Diagnostics(SQL_HANDLE_STMT, h_->stmt));
  SQLSMALLINT count = 0;
  SQLNumResultCols(h_->stmt, &count);
  columns->resize(static_cast<size_t>(count));
  for (SQLSMALLINT c = 1; c <= count; ++c) {
    std::string& value = (*columns)[static_cast<size_t>(c - 1)];
    value.clear();
    // Long values (a record) come in pieces: each call gives the next.
    char buffer[8192];
    for (;;) {
      SQLLEN length = 0;
      const SQLRETURN g = SQLGetData(h_->stmt, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buffer, sizeof buffer, &length);
      if (g == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(g)) return bound.Fail(error, Diagnostics(SQL_HANDLE_STMT, h_->stmt));
      if (length == SQL_NULL_DATA) break;
      // A full buffer holds 8191 bytes and a terminating null. A value of 20000 bytes reports
      // 20000, 11809 and 3618 bytes left, so 8191, 8191 and 3618 are appended, and the last piece
      // returns SQL_SUCCESS, which ends the loop.
      const size_t got = (length == SQL_NO_TOTAL || length >= static_cast<SQLLEN>(sizeof buffer)) ? sizeof buffer - 1
                                                                                                 : static_cast<size_t>(length);
      value.append(buffer, got);
      if (g == SQL_SUCCESS) break;
    }
  }
  return true;
}

bool OdbcSession::Commit(std::string* error) {
  Bound bound(*h_, SQL_NULL_HSTMT);
  // After a failure the commit may still have happened, if the server had done it before its
  // answer was cut off.
  if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_COMMIT))) return bound.Fail(error, Diagnostics(SQL_HANDLE_DBC, h_->dbc));
  return true;
}

void OdbcSession::Rollback() {
  if (!Connected()) return;
  Bound bound(*h_, SQL_NULL_HSTMT);
  if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK))) {
    std::string ignored;
    bound.Fail(&ignored, "");
  }
}

namespace {

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A connection string that holds a password: a key that names one (PWD,
// Password, SSLPassword, ...), or a value that sets one for the driver's
// own layer (pqopt={password=...}). Values in braces may hold ';'.
bool HoldsPassword(const std::string& connection) {
  const std::string text = Lower(connection);
  auto names = [](const std::string& word) {
    return word.find("pwd") != std::string::npos || word.find("password") != std::string::npos ||
           word.find("passwd") != std::string::npos;
  };
  size_t at = 0;
  while (at < text.size()) {
    const size_t eq = text.find('=', at);
    const size_t semi = text.find(';', at);
    if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
      if (semi == std::string::npos) break;
      at = semi + 1;  // a word without a value
      continue;
    }
    if (names(text.substr(at, eq - at))) return true;
    size_t end = eq + 1;
    while (end < text.size() && text[end] == ' ') ++end;
    // A ';' inside braces belongs to the value, so the search for the end starts behind the
    // closing brace; a brace never closed takes in the rest of the text.
    if (end < text.size() && text[end] == '{') {
      const size_t close = text.find('}', end);
      end = close == std::string::npos ? text.size() : close + 1;
    }
    end = std::min(text.find(';', end), text.size());
    if (names(text.substr(eq + 1, end - eq - 1))) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

bool ResolveConnection(const std::string& given, std::string* connection, std::string* error) {
  if (given.rfind("@", 0) == 0) {
    const std::string path = given.substr(1);
    std::ifstream in(path, std::ios::binary);
    if (!in || !std::getline(in, *connection)) {
      *error = "cannot read the connection string from " + path + ": check the path and its permissions";
      return false;
    }
    if (!connection->empty() && connection->back() == '\r') connection->pop_back();
#ifndef _WIN32
    struct stat st {};
    // Mode 0640 leaves 040 under the mask 077 and is refused, 0600 leaves 0. A file without a
    // password is taken whatever its mode.
    if (HoldsPassword(*connection) && stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      *error = path + " holds a password and others may read it: chmod 600 " + path;
      return false;
    }
#endif
  } else if (given.rfind("env:", 0) == 0) {
    const char* value = std::getenv(given.substr(4).c_str());
    if (value == nullptr || *value == '\0') {
      *error = "the environment variable " + given.substr(4) + " is not set: set it to the connection string";
      return false;
    }
    *connection = value;
  } else {
    if (HoldsPassword(given)) {
      *error = "a password on the command line is seen by every user: put it in odbc.ini, in a file (@FILE) or "
               "in an environment variable (env:VAR)";
      return false;
    }
    *connection = given.find('=') != std::string::npos ? given : "DSN=" + given;
  }
  // Reached by an @FILE whose first line is empty: the other two ways give some text, an empty
  // name becoming "DSN=".
  if (connection->empty()) {
    *error = "the connection string is empty: name a data source or write Driver=...;Server=...;Database=...";
    return false;
  }
  return true;
}
