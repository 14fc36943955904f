// How the record writes text from outside (host names, serial numbers).
#pragma once
#include <string>

// A host name's or serial number's bytes as the record writes them: each byte
// the character U+0000..U+00FF in UTF-8, so the text is valid and its bytes
// can be told apart again.
std::string RecordTextUtf8(const std::string& bytes);
