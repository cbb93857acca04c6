/*
 * Pins down how json::decodeRecord and json::decodeStringMap read a JSON value: what they accept,
 * what they store and the exact words of their errors. Most record tests go through decodeError,
 * which reads a text into a Sample by way of kSchema and gives the error as a string, empty on
 * success. Three sorts of error behave differently: a syntax error leaves the record untouched, a
 * wrong kind is reported while the other fields are still filled, and a bad time stops the reading
 * where it occurs. The string map tests at the end show where maps differ from records.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.hpp"

namespace {

// A record with one field of every kind the reader knows.
struct Sample {
  std::uint64_t ID = 0;
  base::Time At;
  std::optional<base::Time> Gone;
  std::string CID;
  std::string CName;
  std::int64_t Count = 0;
  std::string Addr;
};

// Gives the address of one member as a plain function pointer, so that a schema can be a constant
// table. The cast is unchecked: r must point to a Sample. As void* drops the member's type, the
// FieldType next to it in kFields has to agree with that type.
template <auto M>
void* at(void* r) {
  return &(static_cast<Sample*>(r)->*M);
}

// The JSON key need not resemble the member's name: "ndevs" fills Count. Some keys are lowercase
// and some capitalised, which the key matching tests rely on.
constexpr json::Field kFields[] = {
    {"ID", json::FieldType::Uint64, &at<&Sample::ID>},
    {"At", json::FieldType::Time, &at<&Sample::At>},
    {"Gone", json::FieldType::OptionalTime, &at<&Sample::Gone>},
    {"cid", json::FieldType::String, &at<&Sample::CID>},
    {"cname", json::FieldType::String, &at<&Sample::CName>},
    {"ndevs", json::FieldType::Int64, &at<&Sample::Count>},
    {"Addr", json::FieldType::String, &at<&Sample::Addr>},
};
// The name given here is the one that error messages show, as in "Sample.ID".
constexpr json::RecordSchema kSchema{"Sample", kFields};

// Reads into the caller's record, so that a test can preset fields and afterwards see what was
// stored or left alone.
std::string decodeError(std::string_view text, Sample& s) {
  const base::Error err = json::decodeRecord(text, kSchema, &s);
  return err ? err.text() : "";
}

// For tests that care about the message alone; the record is thrown away.
std::string decodeError(std::string_view text) {
  Sample s;
  return decodeError(text, s);
}

// The offset is not set and stays as base::Time initialises it.
base::Time utc(std::int64_t sec, std::int32_t nsec = 0) {
  base::Time t;
  t.sec = sec;
  t.nsec = nsec;
  return t;
}

// An empty error means that the text must be read without one.
struct Case {
  std::string text;
  std::string error;
};

class SyntaxErrors : public testing::TestWithParam<Case> {};

// Both decoders must fail with the same words, although they want different things from the value.
// That works because these texts all break the grammar, and a syntax error goes before a complaint
// about the kind: "[1," gives "unexpected EOF", not a message about an array.
TEST_P(SyntaxErrors, NameTheByteAndWhereItStands) {
  EXPECT_EQ(decodeError(GetParam().text), GetParam().error) << GetParam().text;
  // The text map reads with the same lexer and the same texts.
  json::StringMap m;
  const base::Error err = json::decodeStringMap(GetParam().text, m);
  EXPECT_EQ(err ? err.text() : "", GetParam().error) << GetParam().text;
}

// Plain "EOF" is for a text that is empty or blank; once a value has begun, running out of bytes
// is "unexpected EOF". Otherwise the message names the first byte that cannot follow: in "[01]"
// the number is over after the 0, so the 1 is reported as coming after an array element. A
// complete UTF-8 character is shown as it is, while a byte that begins no valid one is shown in
// hex, such as the \xed of an encoded surrogate.
INSTANTIATE_TEST_SUITE_P(
    Reader, SyntaxErrors,
    testing::Values(
        Case{"", "EOF"}, Case{" \t\r\n ", "EOF"}, Case{"{", "unexpected EOF"},
        Case{"{\"cid\"", "unexpected EOF"}, Case{"{\"cid\":", "unexpected EOF"},
        Case{"{\"cid\":\"ab", "unexpected EOF"}, Case{"[1,", "unexpected EOF"},
        Case{"\"abc", "unexpected EOF"}, Case{"\"a\\", "unexpected EOF"},
        Case{"\"\\u12", "unexpected EOF"}, Case{"tr", "unexpected EOF"},
        Case{"-", "unexpected EOF"}, Case{"1.", "unexpected EOF"}, Case{"1e", "unexpected EOF"},
        Case{"1e+", "unexpected EOF"}, Case{"{\"a\":1", "unexpected EOF"},
        Case{"x", "invalid character 'x' looking for beginning of value"},
        Case{"{\"a\":}", "invalid character '}' looking for beginning of value"},
        Case{"[1,]", "invalid character ']' looking for beginning of value"},
        Case{"[\\", "invalid character '\\\\' looking for beginning of value"},
        Case{"'a'", "invalid character '\\'' looking for beginning of value"},
        Case{"\x01", "invalid character '\\x01' looking for beginning of value"},
        Case{"\x7f", "invalid character '\\x7f' looking for beginning of value"},
        Case{"\xc3\xa9", "invalid character '\xc3\xa9' looking for beginning of value"},
        Case{"\xe2\x82\xac", "invalid character '\xe2\x82\xac' looking for beginning of value"},
        Case{"\xc3", "invalid character '\\xc3' looking for beginning of value"},
        Case{"\xff", "invalid character '\\xff' looking for beginning of value"},
        Case{"\xed\xa0\x80", "invalid character '\\xed' looking for beginning of value"},
        Case{"{cid:1}", "invalid character 'c' looking for beginning of object key string"},
        Case{"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        Case{"{\"a\" 1}", "invalid character '1' after object key"},
        Case{"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
        Case{"{\"a\":1]", "invalid character ']' after object key:value pair"},
        Case{"[1 2]", "invalid character '2' after array element"},
        Case{"[1}", "invalid character '}' after array element"},
        Case{"\"a\nb\"", "invalid character '\\n' in string literal"},
        Case{"\"a\tb\"", "invalid character '\\t' in string literal"},
        Case{"\"\r\"", "invalid character '\\r' in string literal"},
        Case{"\"\\x\"", "invalid character 'x' in string escape code"},
        Case{"\"\\u12g4\"", "invalid character 'g' in string escape code"},
        Case{"-a", "invalid character 'a' in numeric literal"},
        Case{"[1.x]", "invalid character 'x' in numeric literal"},
        Case{"[1e]", "invalid character ']' in numeric literal"},
        Case{"[1e+x]", "invalid character 'x' in numeric literal"},
        Case{"[01]", "invalid character '1' after array element"},
        Case{"tx", "invalid character 'x' in literal true (expecting 'r')"},
        Case{"trx", "invalid character 'x' in literal true (expecting 'u')"},
        Case{"trux", "invalid character 'x' in literal true (expecting 'e')"},
        Case{"fx", "invalid character 'x' in literal false (expecting 'a')"},
        Case{"fax", "invalid character 'x' in literal false (expecting 'l')"},
        Case{"falx", "invalid character 'x' in literal false (expecting 's')"},
        Case{"falsx", "invalid character 'x' in literal false (expecting 'e')"},
        Case{"nx", "invalid character 'x' in literal null (expecting 'u')"},
        Case{"nux", "invalid character 'x' in literal null (expecting 'l')"},
        Case{"nulx", "invalid character 'x' in literal null (expecting 'l')"},
        Case{"[True]", "invalid character 'T' looking for beginning of value"}));

// Objects and arrays count together towards a limit of 10000 levels. The object around 10000
// brackets makes 10001, so the second text is refused just like the first.
TEST(Reader, NestingBeyondTheLimitIsRefused) {
  EXPECT_EQ(decodeError(std::string(10001, '[')), "exceeded max depth");
  EXPECT_EQ(decodeError("{\"x\":" + std::string(10000, '[')), "exceeded max depth");
  // At the limit the value is merely unfinished, and a finished one is read.
  EXPECT_EQ(decodeError(std::string(10000, '[')), "unexpected EOF");
  Sample s;
  // One object and 9999 arrays reach exactly 10000 levels. The cid behind them shows that reading
  // goes on normally after so deep a value has been skipped.
  const std::string deep =
      "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"cid\":\"after\"}";
  EXPECT_EQ(decodeError(deep, s), "");
  EXPECT_EQ(s.CID, "after");
}

// What follows the value is not checked even for syntax, so an open quote with a control byte
// after the closing brace goes unnoticed.
TEST(Reader, ReadsOneValueAndNeverLooksPastIt) {
  Sample s;
  EXPECT_EQ(decodeError("{\"cid\":\"a\"} trailing {{{", s), "");
  EXPECT_EQ(s.CID, "a");
  EXPECT_EQ(decodeError("{\"cid\":\"b\"}\"\x01"), "");
  EXPECT_EQ(decodeError("null xyz"), "");
  // A top-level number ends where a byte cannot continue it.
  EXPECT_EQ(decodeError("12"), "json: cannot unmarshal number into value of type Sample");
  // The complaint about the kind shows that 12 was taken as a complete number; had "-3" been read
  // as part of it, there would be a syntax error instead.
  EXPECT_EQ(decodeError("12-3"), "json: cannot unmarshal number into value of type Sample");
  EXPECT_EQ(decodeError("1.5e3x"), "json: cannot unmarshal number into value of type Sample");
}

// There is no field to name here, so the message has the schema's name alone. The number's digits
// are left out, unlike in the errors of integer fields.
TEST(Reader, WholeValueOfAnotherKind) {
  const Case cases[] = {
      {"\"abc\"", "json: cannot unmarshal string into value of type Sample"},
      {" [1, 2]", "json: cannot unmarshal array into value of type Sample"},
      {"true", "json: cannot unmarshal bool into value of type Sample"},
      {"false", "json: cannot unmarshal bool into value of type Sample"},
      {"-0.5", "json: cannot unmarshal number into value of type Sample"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeError(c.text), c.error) << c.text;
}

TEST(Reader, NullBodyLeavesTheRecordAsItIs) {
  // The fields are set beforehand because a fresh record could not tell "left alone" from "reset
  // to the default".
  Sample s;
  s.CID = "kept";
  s.ID = 7;
  EXPECT_EQ(decodeError(" null ", s), "");
  EXPECT_EQ(s.CID, "kept");
  EXPECT_EQ(s.ID, 7u);
}

// The integers are at the ends of their ranges. 18446744073709551615 fits neither a signed 64-bit
// integer nor, exactly, a double, and the magnitude of -9223372036854775808 is one more than an
// int64 can hold, so the sign must be taken into account when checking the range.
TEST(Reader, FillsFieldsOfEveryKind) {
  Sample s;
  EXPECT_EQ(decodeError(R"( { "ID" : 18446744073709551615, "At":"2021-06-01T05:03:09.5Z",
    "Gone":"1970-01-01T00:00:01Z", "cid":"c\u00e9\n", "cname":"", "ndevs":-9223372036854775808,
    "Addr":"h:1" } )",
                        s),
            "");
  EXPECT_EQ(s.ID, UINT64_MAX);
  // 2021-06-01T00:00:00Z is 1622505600, and 5 h 3 min 9 s add 18189 seconds. The fraction .5 is
  // half a second, hence 500000000 nanoseconds.
  EXPECT_EQ(s.At, utc(1622523789, 500000000));
  ASSERT_TRUE(s.Gone.has_value());
  EXPECT_EQ(*s.Gone, utc(1));
  EXPECT_EQ(s.CID, "c\xc3\xa9\n");
  EXPECT_EQ(s.CName, "");
  EXPECT_EQ(s.Count, INT64_MIN);
  EXPECT_EQ(s.Addr, "h:1");
}

// Integer fields go by how the number is written, not by its value: 1.0, 1e3 and 2E1 are refused
// although they are whole. The unsigned field refuses a minus sign even before 0, while the signed
// one takes -0. A number one past the end of the range is an error and does not wrap round. The
// message quotes the number as it was written.
TEST(Reader, IntegerRules) {
  const Case cases[] = {
      {R"({"ID":0})", ""},
      {R"({"ID":-0})", "json: cannot unmarshal number -0 into field Sample.ID of type uint64"},
      {R"({"ID":-1})", "json: cannot unmarshal number -1 into field Sample.ID of type uint64"},
      {R"({"ID":1.5})", "json: cannot unmarshal number 1.5 into field Sample.ID of type uint64"},
      {R"({"ID":1.0})", "json: cannot unmarshal number 1.0 into field Sample.ID of type uint64"},
      {R"({"ID":1e3})", "json: cannot unmarshal number 1e3 into field Sample.ID of type uint64"},
      {R"({"ID":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field Sample.ID of type uint64"},
      {R"({"ID":"1"})", "json: cannot unmarshal string into field Sample.ID of type uint64"},
      {R"({"ID":true})", "json: cannot unmarshal bool into field Sample.ID of type uint64"},
      {R"({"ID":{}})", "json: cannot unmarshal object into field Sample.ID of type uint64"},
      {R"({"ID":[]})", "json: cannot unmarshal array into field Sample.ID of type uint64"},
      {R"({"ndevs":-0})", ""},
      {R"({"ndevs":9223372036854775807})", ""},
      {R"({"ndevs":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Sample.ndevs of type int64"},
      {R"({"ndevs":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field Sample.ndevs of type int64"},
      {R"({"ndevs":2E1})",
       "json: cannot unmarshal number 2E1 into field Sample.ndevs of type int64"},
      {R"({"ndevs":"3"})", "json: cannot unmarshal string into field Sample.ndevs of type int64"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeError(c.text), c.error) << c.text;

  Sample s;
  // 5 is neither the default 0 nor the 1 that cutting off 1.5 would leave, so a stray store would
  // show.
  s.Count = 5;
  EXPECT_NE(decodeError(R"({"ndevs":1.5})", s), "");
  EXPECT_EQ(s.Count, 5);  // a refused number leaves the field alone
  EXPECT_EQ(decodeError(R"({"ndevs":9223372036854775807})", s), "");
  EXPECT_EQ(s.Count, INT64_MAX);
}

// The message spells the key as the schema does, not as the input does: "CID" is reported as
// Sample.cid and "addr" as Sample.Addr.
TEST(Reader, TextFieldOfAnotherKind) {
  const Case cases[] = {
      {R"({"cid":5})", "json: cannot unmarshal number into field Sample.cid of type string"},
      {R"({"cid":-1.5e3})", "json: cannot unmarshal number into field Sample.cid of type string"},
      {R"({"cid":false})", "json: cannot unmarshal bool into field Sample.cid of type string"},
      {R"({"cid":{"a":[1]}})",
       "json: cannot unmarshal object into field Sample.cid of type string"},
      {R"({"CID":[]})", "json: cannot unmarshal array into field Sample.cid of type string"},
      {R"({"addr":1})", "json: cannot unmarshal number into field Sample.Addr of type string"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeError(c.text), c.error) << c.text;
}

// Both cid and ID have the wrong kind, but the message is about cid, which comes first in the
// text. The refused fields keep their defaults, and the good ones around them are stored. A caller
// must therefore not take an error to mean that the record is unchanged.
TEST(Reader, FirstKindErrorIsReportedAndTheRestIsStillRead) {
  Sample s;
  EXPECT_EQ(decodeError(R"({"cid":1,"cname":"n","ID":"x","Addr":"a","ndevs":3})", s),
            "json: cannot unmarshal number into field Sample.cid of type string");
  EXPECT_EQ(s.CID, "");
  EXPECT_EQ(s.CName, "n");
  EXPECT_EQ(s.ID, 0u);
  EXPECT_EQ(s.Addr, "a");
  EXPECT_EQ(s.Count, 3);
}

// cname comes before the broken literal and still is not stored, so the syntax of the value has to
// be settled before the first field is written. In the second text the bad time comes first, yet
// the missing brace is what gets reported.
TEST(Reader, SyntaxErrorAnywhereWinsAndLeavesTheRecordUntouched) {
  Sample s;
  EXPECT_EQ(decodeError(R"({"cid":1,"cname":"n","ID":tru})", s),
            "invalid character '}' in literal true (expecting 'e')");
  EXPECT_EQ(s.CName, "");
  EXPECT_EQ(decodeError(R"({"At":"bad","cname":"n")", s), "unexpected EOF");
  EXPECT_EQ(s.CName, "");
}

TEST(Reader, KeysMatchExactlyThenIgnoringCase) {
  for (const char* key : {"cid", "CID", "Cid", "cId"}) {
    // A fresh record for each spelling, so that a value left by the one before cannot make the
    // check pass.
    Sample s;
    EXPECT_EQ(decodeError(std::string("{\"") + key + "\":\"v\"}", s), "");
    EXPECT_EQ(s.CID, "v") << key;
  }
  for (const char* key : {"Addr", "addr", "ADDR"}) {
    Sample s;
    EXPECT_EQ(decodeError(std::string("{\"") + key + "\":\"h\"}", s), "");
    EXPECT_EQ(s.Addr, "h") << key;
  }
  Sample s;
  // Escapes are decoded before the key is matched; no other folding is done.
  EXPECT_EQ(decodeError(R"({"\u0063id":"e","c\u0130d":"no","cid ":"no"})", s), "");
  EXPECT_EQ(s.CID, "e");
}

// Two members whose keys differ only in case, to show which one the lookup prefers.
struct Pair {
  std::string lower;
  std::string upper;
};
template <auto M>
void* pairAt(void* r) {
  return &(static_cast<Pair*>(r)->*M);
}
// The order matters: "name" comes first, so a search that ignored case from the start would put
// the value of "Name" into lower.
constexpr json::Field kPairFields[] = {
    {"name", json::FieldType::String, &pairAt<&Pair::lower>},
    {"Name", json::FieldType::String, &pairAt<&Pair::upper>},
};
constexpr json::RecordSchema kPairSchema{"Pair", kPairFields};

TEST(Reader, ExactMatchBeatsAnEarlierCaseInsensitiveOne) {
  Pair p;
  EXPECT_FALSE(json::decodeRecord(R"({"Name":"exact"})", kPairSchema, &p));
  EXPECT_EQ(p.lower, "");
  EXPECT_EQ(p.upper, "exact");
  // "NAME" equals neither key exactly, so the first field in schema order that matches without
  // regard to case takes it. The record is used again on purpose: upper must keep its earlier
  // value.
  EXPECT_FALSE(json::decodeRecord(R"({"NAME":"first"})", kPairSchema, &p));
  EXPECT_EQ(p.lower, "first");
  EXPECT_EQ(p.upper, "exact");
}

// "cid" and "CID" name the same field, so the second value replaces the first. The cid inside
// "other" belongs to a skipped value and must not reach the record. The "}" and "]" inside strings
// must not end the skipping early.
TEST(Reader, LaterDuplicateWinsUnknownKeysAreSkipped) {
  Sample s;
  EXPECT_EQ(decodeError(R"({"cid":"one","other":{"cid":"deep","x":[[{"a":"}"}]],"y":null},
                            "CID":"two","z":[1,"]",{}],"q":-1e-9,"t":true,"f":false})",
                        s),
            "");
  EXPECT_EQ(s.CID, "two");
}

TEST(Reader, NullLeavesAFieldAsItIs) {
  Sample s;
  s.ID = 3;
  s.CID = "c";
  s.Count = 4;
  s.At = utc(10);
  // Gone is set but not mentioned in the first text, which shows that a missing key leaves even
  // the optional time alone.
  s.Gone = utc(20);
  EXPECT_EQ(decodeError(R"({"ID":null,"cid":null,"ndevs":null,"At":null})", s), "");
  EXPECT_EQ(s.ID, 3u);
  EXPECT_EQ(s.CID, "c");
  EXPECT_EQ(s.Count, 4);
  EXPECT_EQ(s.At, utc(10));
  ASSERT_TRUE(s.Gone.has_value());
  // The optional time alone is emptied by null.
  EXPECT_EQ(decodeError(R"({"Gone":null})", s), "");
  EXPECT_FALSE(s.Gone.has_value());
}

TEST(Reader, InvalidUtf8AndLoneSurrogatesBecomeReplacements) {
  // Some literals are split after a \x escape because C++ would take a following hex digit such as
  // b into the escape. The text that starts with NUL is given its length, 9, since it would
  // otherwise end at once.
  const struct {
    std::string json;
    std::string text;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xc0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xf0\x9f\x98\x80"},
      {R"("\u0000\"\\\/\b\f\n\r\t")", std::string("\0\"\\/\b\f\n\r\t", 9)},
      {R"("\u00E9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(decodeError("{\"cname\":" + c.json + "}", s), "") << c.json;
    EXPECT_EQ(s.CName, c.text) << c.json;
  }
}

// The message quotes the value as it is written in the JSON, quotation marks included, and escapes
// it once more, so that b\\c appears with four backslashes. Values that are not strings get this
// error too, not one about their kind. The form is strict: a blank in place of the T is refused,
// and so are a lowercase t and z.
TEST(Reader, TimeErrors) {
  const Case cases[] = {
      {R"({"At":"abc"})", R"(parsing time "\"abc\"" as RFC 3339)"},
      {R"({"At":5})", R"(parsing time "5" as RFC 3339)"},
      {R"({"At":true})", R"(parsing time "true" as RFC 3339)"},
      {R"({"At":{"a": "b\\c"}})", R"(parsing time "{\"a\": \"b\\\\c\"}" as RFC 3339)"},
      {R"({"At":"2021-06-01 05:03:09Z"})",
       R"(parsing time "\"2021-06-01 05:03:09Z\"" as RFC 3339)"},
      {R"({"At":"2021-06-01t05:03:09z"})",
       R"(parsing time "\"2021-06-01t05:03:09z\"" as RFC 3339)"},
      {R"({"Gone":[]})", R"(parsing time "[]" as RFC 3339)"},
      {R"({"Gone":""})", R"(parsing time "\"\"" as RFC 3339)"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeError(c.text), c.error) << c.text;
}

// Position decides what is stored: cname comes before the bad time and is kept, while Addr comes
// after it and is not read. The error about cid, though found first, gives way to the one about
// the time.
TEST(Reader, TimeErrorEndsTheReadingAndBeatsAnEarlierKindError) {
  Sample s;
  EXPECT_EQ(decodeError(R"({"cid":1,"cname":"before","At":"x","Addr":"after"})", s),
            R"(parsing time "\"x\"" as RFC 3339)");
  EXPECT_EQ(s.CName, "before");
  EXPECT_EQ(s.Addr, "");
}

TEST(Reader, TimesKeepTheirOffsetAndFraction) {
  Sample s;
  EXPECT_EQ(decodeError(R"({"At":"2021-06-01T14:03:09.123456789+09:00",
                            "Gone":"2021-06-01T05:03:09\u005a"})",
                        s),
            "");
  // The seconds are already in UTC; the offset is kept beside them, in seconds, and must not be
  // subtracted again.
  EXPECT_EQ(s.At.sec, 1622523789);
  EXPECT_EQ(s.At.nsec, 123456789);
  EXPECT_EQ(s.At.offset, 9 * 3600);
  ASSERT_TRUE(s.Gone.has_value());
  EXPECT_EQ(*s.Gone, utc(1622523789));
}

// Unlike the keys of a record, map keys that differ in case are separate entries, so did, DID, n
// and e make four. A null member is kept with an empty text. The second object lies past the value
// and is not read, or did would be "4".
TEST(StringMap, ReadsTextsExactKeysLaterWins) {
  json::StringMap m;
  EXPECT_FALSE(json::decodeStringMap(
      R"({"did":"1","DID":"2","did":"3","n":null,"e":"\u00e9\ud800"} {"did":"4"})", m));
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("did"), "3");
  EXPECT_EQ(m.at("DID"), "2");
  EXPECT_EQ(m.at("n"), "");
  EXPECT_EQ(m.at("e"), "\xc3\xa9\xEF\xBF\xBD");
}

// A record is left alone by null, but a map is emptied, with the entries it held before the call.
TEST(StringMap, NullIsNoKeys) {
  json::StringMap m{{"old", "v"}};
  EXPECT_FALSE(json::decodeStringMap("null", m));
  EXPECT_TRUE(m.empty());
}

// If the value itself has the wrong kind, the message speaks of a "string map"; if a member has,
// it speaks of a "string" and does not name the key.
TEST(StringMap, KindErrors) {
  const Case cases[] = {
      {"[]", "json: cannot unmarshal array into value of type string map"},
      {"\"s\"", "json: cannot unmarshal string into value of type string map"},
      {"3", "json: cannot unmarshal number into value of type string map"},
      {"true", "json: cannot unmarshal bool into value of type string map"},
      {R"({"name":5})", "json: cannot unmarshal number into value of type string"},
      {R"({"name":true})", "json: cannot unmarshal bool into value of type string"},
      {R"({"name":{}})", "json: cannot unmarshal object into value of type string"},
      {R"({"name":[]})", "json: cannot unmarshal array into value of type string"},
  };
  for (const Case& c : cases) {
    json::StringMap m;
    const base::Error err = json::decodeStringMap(c.text, m);
    EXPECT_EQ(err ? err.text() : "", c.error) << c.text;
  }
}

// The map is filled in spite of the error, and of the two bad members the first is reported. A
// refused member and a null one both end as an empty text, so the map alone cannot tell them
// apart.
TEST(StringMap, FirstKindErrorReportedOtherMembersStillRead) {
  json::StringMap m;
  const base::Error err = json::decodeStringMap(R"({"a":[1],"did":"x","b":2,"addr":"h"})", m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot unmarshal array into value of type string");
  EXPECT_EQ(m.at("did"), "x");
  EXPECT_EQ(m.at("addr"), "h");
  EXPECT_EQ(m.at("a"), "");  // the member is there, without a text
}

}  // namespace
