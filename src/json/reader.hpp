#pragma once

// The JSON reader: maps exactly one JSON value from the start of a text onto
// a record described by a schema, or onto a text-to-text map, with the
// system's own error texts.

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace json {

enum class FieldType {
  String,        // std::string
  Uint64,        // std::uint64_t  (error type name "uint64")
  Int64,         // std::int64_t   (error type name "int64")
  Time,          // base::Time
  OptionalTime,  // std::optional<base::Time>; null makes it empty
};

struct Field {
  std::string_view key;  // the JSON key as the record spells it
  FieldType type;
  void* (*at)(void* record);  // the field's storage inside the record
};

struct RecordSchema {
  std::string_view name;  // record kind in error texts: "Controller"
  std::span<const Field> fields;
};

using StringMap = std::map<std::string, std::string, std::less<>>;

// Reads one JSON value from the start of `text` into `record`. Keys match
// exactly first, then ignoring ASCII case; a later duplicate wins; null
// leaves a field as it is; a body of null leaves the record empty. Kind
// errors do not stop the reading; the first one is reported unless a syntax
// error (which wins) or a time error (which ends the reading) comes.
base::Error decodeRecord(std::string_view text, const RecordSchema& schema, void* record);

// Reads one JSON object whose values are texts into `out` (keys exact, later
// duplicate wins, null stores the empty text, a body of null gives no keys).
base::Error decodeStringMap(std::string_view text, StringMap& out);

// Finds where the first JSON value of a byte stream ends, so a body is read
// no further than that value. Feed chunks until done() or the stream ends.
class ValueFramer {
 public:
  ValueFramer();
  ~ValueFramer();
  ValueFramer(const ValueFramer&) = delete;
  ValueFramer& operator=(const ValueFramer&) = delete;

  // Returns how many bytes of `chunk` belong to the value (and to what the
  // reader needs to see to report an error at the same place).
  std::size_t feed(std::string_view chunk);
  // The value is complete, or reading can never complete it (a syntax error).
  bool done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace json
