#include "records/odbc_session.h"

#include <cstdlib>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

struct OdbcSession::Handles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool connected = false;
  unsigned timeout = 10;
  std::vector<SQLLEN> lengths;
  std::vector<std::string> bound;  // Query's parameters, kept while the statement runs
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
OdbcSession::~OdbcSession() { Disconnect(); }

bool OdbcSession::Connected() const { return h_->connected; }

bool OdbcSession::Connect(const std::string& connection, unsigned timeoutSeconds, std::string* error) {
  Disconnect();
  h_->timeout = timeoutSeconds;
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
  const SQLRETURN r = SQLDriverConnect(h_->dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                                       static_cast<SQLSMALLINT>(in.size()), outText, sizeof outText, &outLength,
                                       SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(r)) {
    *error = Diagnostics(SQL_HANDLE_DBC, h_->dbc);
    Disconnect();
    return false;
  }
  h_->connected = true;
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  return true;
}

void OdbcSession::Disconnect() {
  if (h_->stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_->stmt);
  h_->stmt = SQL_NULL_HSTMT;
  if (h_->dbc != SQL_NULL_HDBC) {
    if (h_->connected) {
      SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK);
      SQLDisconnect(h_->dbc);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, h_->dbc);
  }
  h_->dbc = SQL_NULL_HDBC;
  if (h_->env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, h_->env);
  h_->env = SQL_NULL_HENV;
  h_->connected = false;
}

namespace {

bool NewStatement(SQLHDBC dbc, SQLHSTMT* stmt, unsigned timeout, std::string* error) {
  if (*stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, *stmt);
  *stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, stmt))) {
    *error = Diagnostics(SQL_HANDLE_DBC, dbc);
    return false;
  }
  SQLSetStmtAttr(*stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)), 0);
  return true;
}

}  // namespace

bool OdbcSession::Execute(const std::string& sql, std::string* error, int64_t* rows) {
  if (!NewStatement(h_->dbc, &h_->stmt, h_->timeout, error)) return false;
  std::string text = sql;
  const SQLRETURN r = SQLExecDirect(h_->stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) {
    *error = Diagnostics(SQL_HANDLE_STMT, h_->stmt);
    return false;
  }
  if (rows != nullptr) {
    SQLLEN n = 0;
    SQLRowCount(h_->stmt, &n);
    *rows = n;
  }
  return true;
}

bool OdbcSession::Prepare(const std::string& sql, std::string* error) {
  if (!NewStatement(h_->dbc, &h_->stmt, h_->timeout, error)) return false;
  std::string text = sql;
  if (!SQL_SUCCEEDED(SQLPrepare(h_->stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size())))) {
    *error = Diagnostics(SQL_HANDLE_STMT, h_->stmt);
    return false;
  }
  return true;
}

bool OdbcSession::Run(const std::vector<const std::string*>& values, std::string* error, int64_t* rows) {
  h_->lengths.assign(values.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string* v = values[i];
    h_->lengths[i] = v == nullptr ? SQL_NULL_DATA : static_cast<SQLLEN>(v->size());
    SQLPOINTER data = v == nullptr ? nullptr : const_cast<char*>(v->data());
    const SQLULEN size = v == nullptr ? 1 : (v->size() > 0 ? v->size() : 1);
    if (!SQL_SUCCEEDED(SQLBindParameter(h_->stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                        SQL_VARCHAR, size, 0, data, static_cast<SQLLEN>(size), &h_->lengths[i]))) {
      *error = Diagnostics(SQL_HANDLE_STMT, h_->stmt);
      return false;
    }
  }
  const SQLRETURN r = SQLExecute(h_->stmt);
  if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) {
    *error = Diagnostics(SQL_HANDLE_STMT, h_->stmt);
    return false;
  }
  SQLLEN n = 0;
  SQLRowCount(h_->stmt, &n);
  if (rows != nullptr) *rows = n;
  SQLFreeStmt(h_->stmt, SQL_CLOSE);
  return true;
}

bool OdbcSession::Query(const std::string& sql, const std::vector<std::string>& params, std::string* error) {
  if (!NewStatement(h_->dbc, &h_->stmt, h_->timeout, error)) return false;
  h_->bound = params;
  h_->lengths.assign(params.size(), 0);
  std::string text = sql;
  if (!SQL_SUCCEEDED(SQLPrepare(h_->stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size())))) {
    *error = Diagnostics(SQL_HANDLE_STMT, h_->stmt);
    return false;
  }
  for (size_t i = 0; i < h_->bound.size(); ++i) {
    h_->lengths[i] = static_cast<SQLLEN>(h_->bound[i].size());
    SQLBindParameter(h_->stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                     h_->bound[i].size() + 1, 0, h_->bound[i].data(), static_cast<SQLLEN>(h_->bound[i].size()), &h_->lengths[i]);
  }
  const SQLRETURN r = SQLExecute(h_->stmt);
  if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) {
    *error = Diagnostics(SQL_HANDLE_STMT, h_->stmt);
    return false;
  }
  return true;
}

bool OdbcSession::Fetch(std::vector<std::string>* columns, std::string* error) {
  const SQLRETURN r = SQLFetch(h_->stmt);
  if (r == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(r)) {
    *error = Diagnostics(SQL_HANDLE_STMT, h_->stmt);
    return false;
  }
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
      if (!SQL_SUCCEEDED(g)) {
        *error = Diagnostics(SQL_HANDLE_STMT, h_->stmt);
        return false;
      }
      if (length == SQL_NULL_DATA) break;
      const size_t got = (length == SQL_NO_TOTAL || length >= static_cast<SQLLEN>(sizeof buffer)) ? sizeof buffer - 1
                                                                                                 : static_cast<size_t>(length);
      value.append(buffer, got);
      if (g == SQL_SUCCESS) break;
    }
  }
  return true;
}

bool OdbcSession::Commit(std::string* error) {
  if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_COMMIT))) {
    *error = Diagnostics(SQL_HANDLE_DBC, h_->dbc);
    return false;
  }
  return true;
}

void OdbcSession::Rollback() {
  if (h_->connected) SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK);
}

namespace {

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A connection string that holds a password (PWD=, Password=).
bool HoldsPassword(const std::string& connection) {
  std::string lower = ";";
  lower += Lower(connection);
  for (const char* key : {";pwd=", ";password=", "; pwd=", "; password="})
    if (lower.find(key) != std::string::npos) return true;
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
  if (connection->empty()) {
    *error = "the connection string is empty: name a data source or write Driver=...;Server=...;Database=...";
    return false;
  }
  return true;
}
