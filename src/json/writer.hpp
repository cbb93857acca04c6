#pragma once

// The JSON writer: values appended straight into an output buffer, in the
// form of the system's JSON replies (<, > and & escaped as \u003c, \u003e and
// \u0026; invalid UTF-8 written as \ufffd).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace json {

void appendString(std::string& out, std::string_view text);  // quoted and escaped
void appendTime(std::string& out, const base::Time& t);       // quoted RFC 3339
void appendUint(std::string& out, std::uint64_t value);
void appendInt(std::string& out, std::int64_t value);
// Object key with its colon: "key":
void appendKey(std::string& out, std::string_view key);

}  // namespace json
