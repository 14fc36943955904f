// A record's identity in the central database: the same on every retry, on
// every station, whichever file holds a copy of it. A record with an "id"
// field is known by it; any other by its line as written (which holds its
// start and end to the millisecond, its host and adapter), hashed with
// 128-bit FNV-1a: a defined function, so Linux and Windows forwarders agree.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// "line:" and 32 hex digits of the 128-bit FNV-1a hash of `line` (as read,
// without its newline or carriage return).
std::string LineKey(std::string_view line);

// "id:" and the record's own id when it has one, else LineKey(line). An id
// that the key column cannot hold as it is (longer than kKeyIdMax
// characters, or holding a NUL) is keyed "idh:" and the hash of its bytes:
// two different ids never share a key.
constexpr size_t kKeyIdMax = 197;  // the key column is varchar(200)
std::string RecordKey(std::string_view line, const std::string& id);

// `text` (UTF-8, as the forwarder's columns take it) with each byte that a
// text column cannot hold (NUL, and any byte of no valid UTF-8 sequence)
// written as \xNN; every other byte as it is.
std::string StorableText(std::string_view text);
