/*
 * Pins the text forms of the controller, device and service records and the way they are read from
 * JSON. The records are written by appendJson and printForm, singly and as lists, and filled by
 * decode, which returns an error that is false on success. Expected texts are spelled out in full,
 * so a change in key order, spacing, escaping or error wording shows up here. The last test ties
 * both directions together by decoding what was written.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "model/controller.hpp"
#include "model/device.hpp"
#include "model/service.hpp"

namespace {

using model::Controller;
using model::Device;
using model::Service;

constexpr const char* kUuid = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";

// One fixed moment with half a second and a zone name. JSON shows just the offset, +09:00, while
// the print form shows the name "JST" as well.
base::Time jst() {
  base::Time t;
  t.sec = 1622523789;  // 2021-06-01T14:03:09+09:00
  t.nsec = 500000000;
  t.offset = 9 * 3600;
  t.zone = "JST";
  return t;
}

// Works for a single record and for a vector of them, whichever appendJson takes.
template <class R>
std::string json(const R& r) {
  std::string out;
  model::appendJson(out, r);
  return out;
}

Controller sampleController() {
  Controller c;
  c.ID = 1;
  c.CreatedAt = jst();
  c.UpdatedAt = jst();
  c.CID = kUuid;
  c.CName = "myname";
  c.Key = kUuid;
  return c;
}

TEST(Records, ControllerJsonForm) {
  Controller c = sampleController();
  EXPECT_EQ(json(c), std::string(R"({"ID":1,"CreatedAt":"2021-06-01T14:03:09.5+09:00",)") +
                         R"("UpdatedAt":"2021-06-01T14:03:09.5+09:00","DeletedAt":null,)" +
                         R"("cid":")" + kUuid + R"(","cname":"myname","key":")" + kUuid + R"("})");
  // A time that is present but zero is written as a date and not as null: what counts is whether
  // DeletedAt is set, not its value.
  c.DeletedAt = base::Time{};
  c.CName = "<&>";
  EXPECT_NE(json(c).find(R"("DeletedAt":"0001-01-01T00:00:00Z","cid")"), std::string::npos);
  EXPECT_NE(json(c).find(R"("cname":"\u003c\u0026\u003e")"), std::string::npos);
}

TEST(Records, DeviceAndServiceJsonForms) {
  Device d;
  d.DID = "d";
  d.DName = "lamp";
  d.Type = "light";
  d.CID = "c";
  d.SID = "s";
  d.SName = "svc";
  EXPECT_EQ(json(d),
            R"({"ID":0,"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z",)"
            R"("DeletedAt":null,"did":"d","dname":"lamp","type":"light","cid":"c","sid":"s",)"
            R"("sname":"svc"})");
  Service s;
  // The largest uint64, which would come out as -1 if the ID passed through a signed type. The
  // device count below is signed and keeps its minus.
  s.ID = 18446744073709551615u;
  s.SName = "svc";
  s.SID = "";
  s.NumOfDevs = -2;
  s.Addr = "10.0.0.1:8080";
  EXPECT_EQ(json(s),
            R"({"ID":18446744073709551615,"CreatedAt":"0001-01-01T00:00:00Z",)"
            R"("UpdatedAt":"0001-01-01T00:00:00Z","DeletedAt":null,"sname":"svc","sid":"",)"
            R"("ndevs":-2,"Addr":"10.0.0.1:8080"})");
}

TEST(Records, ListJsonForms) {
  EXPECT_EQ(json(std::vector<Controller>{}), "[]");
  EXPECT_EQ(json(std::vector<Device>{}), "[]");
  EXPECT_EQ(json(std::vector<Service>{}), "[]");
  std::vector<Service> two(2);
  two[0].SName = "a";
  two[1].SName = "b";
  // A list is its records' own forms joined by bare commas in brackets.
  EXPECT_EQ(json(two), "[" + json(two[0]) + "," + json(two[1]) + "]");
}

TEST(Records, PrintForms) {
  Controller c = sampleController();
  // An unset DeletedAt prints as the zero time followed by false; the second half of the test sets
  // it and gets the time and true.
  EXPECT_EQ(model::printForm(c),
            std::string("&{{1 2021-06-01 14:03:09.5 +0900 JST 2021-06-01 14:03:09.5 +0900 JST "
                        "{0001-01-01 00:00:00 +0000 UTC false}} ") +
                kUuid + " myname " + kUuid + "}");
  base::Time deleted;
  deleted.sec = 1622523789;
  deleted.offset = -3 * 3600;
  // Without a zone name the offset is printed in its place, hence "-0300 -0300". The moment is
  // 05:03:09 UTC, so three hours back gives 02:03:09.
  deleted.zone = nullptr;
  c.DeletedAt = deleted;
  // An empty field still keeps the spaces on both its sides, which leaves two in a row in the
  // expected text. The device's empty SID below does the same.
  c.CName = "";
  EXPECT_EQ(model::printForm(c),
            std::string("&{{1 2021-06-01 14:03:09.5 +0900 JST 2021-06-01 14:03:09.5 +0900 JST "
                        "{2021-06-01 02:03:09 -0300 -0300 true}} ") +
                kUuid + "  " + kUuid + "}");

  Device d;
  d.ID = 2;
  d.DID = "d";
  d.DName = "lamp";
  d.Type = "light";
  d.CID = "c";
  d.SID = "";
  d.SName = "svc";
  const std::string zero = "0001-01-01 00:00:00 +0000 UTC";
  EXPECT_EQ(model::printForm(d),
            "&{{2 " + zero + " " + zero + " {" + zero + " false}} d lamp light c  svc}");
  Service s;
  s.ID = 3;
  s.SName = "svc";
  s.SID = "s";
  s.NumOfDevs = 12;
  s.Addr = "h:1";
  EXPECT_EQ(model::printForm(s),
            "&{{3 " + zero + " " + zero + " {" + zero + " false}} svc s 12 h:1}");
}

TEST(Records, ListPrintFormShowsEachRecordsAddress) {
  EXPECT_EQ(model::printForm(std::vector<Controller>{}), "[]");
  // The vector must be the very one passed to printForm, as the addresses of a copy's elements
  // would differ.
  const std::vector<Controller> list(3);
  std::string expected = "[";
  for (const Controller& c : list) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%jx",
                  static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&c)));
    // Beyond size 1 something follows the opening bracket, so a space is due before the next
    // address.
    if (expected.size() > 1) expected += ' ';
    expected += buf;
  }
  expected += ']';
  EXPECT_EQ(model::printForm(list), expected);
}

TEST(Records, ControllerBodyMatchesKeysIgnoringCase) {
  Controller c;
  // An unknown key is skipped along with its nested value and is no error.
  EXPECT_FALSE(model::decode(R"({"CID":"x","cname":"n","nokey":[1,{"a":2}]})", c));
  EXPECT_EQ(c.CID, "x");
  EXPECT_EQ(c.CName, "n");
  // A key the body lacks leaves its field as it was, here empty.
  EXPECT_EQ(c.Key, "");
  Controller d;
  EXPECT_FALSE(model::decode(R"({"Cid":"y","KEY":"k","Id":4})", d));
  EXPECT_EQ(d.CID, "y");
  EXPECT_EQ(d.Key, "k");
  EXPECT_EQ(d.ID, 4u);
}

TEST(Records, KindErrorsNameTheRecordKeyAndType) {
  Controller c;
  base::Error err = model::decode(R"({"cid":5,"cname":"still"})", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot unmarshal number into field Controller.cid of type string");
  // A value of the wrong kind does not end the decoding: the field after it is still filled, and
  // the error is returned at the end.
  EXPECT_EQ(c.CName, "still");

  Device d;
  // With no key to name, the message speaks of the value as a whole and gives the record's type.
  err = model::decode("[]", d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot unmarshal array into value of type Device");
  // Here the kind is right but the number does not fit the unsigned field, so the message quotes
  // the number itself.
  err = model::decode(R"({"ID":-1})", d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot unmarshal number -1 into field Device.ID of type uint64");

  Service s;
  err = model::decode(R"({"ndevs":"3"})", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot unmarshal string into field Service.ndevs of type int64");
  // The time's text appears with its JSON quotes, escaped within the quotes of the message.
  err = model::decode(R"({"UpdatedAt":"yesterday"})", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), R"(parsing time "\"yesterday\"" as RFC 3339)");
  // A body that breaks off inside the object gives "unexpected EOF"; one with nothing in it gives
  // plain "EOF".
  err = model::decode(R"({"sname":"a")", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unexpected EOF");
  EXPECT_EQ(model::decode("", s).text(), "EOF");
}

TEST(Records, DeviceBodyReadsEveryField) {
  Device d;
  // The keys come in mixed case, and the null under an unknown key is skipped like other values.
  EXPECT_FALSE(model::decode(R"({"ID":9,"did":"d","DName":"n","TYPE":"t","cid":"c",)"
                             R"("sid":"s","SName":"svc","extra":null})",
                             d));
  EXPECT_EQ(d.ID, 9u);
  EXPECT_EQ(d.DID, "d");
  EXPECT_EQ(d.DName, "n");
  EXPECT_EQ(d.Type, "t");
  EXPECT_EQ(d.CID, "c");
  EXPECT_EQ(d.SID, "s");
  EXPECT_EQ(d.SName, "svc");
}

TEST(Records, ServiceAddrUnderAnyCase) {
  // The JSON form writes this key as "Addr", unlike its lower-case neighbours, but reading takes
  // it in any of these spellings.
  for (const char* key : {"Addr", "addr", "ADDR"}) {
    Service s;
    EXPECT_FALSE(model::decode(std::string("{\"") + key + R"(":"h:80","ndevs":7,"sid":"i"})", s));
    EXPECT_EQ(s.Addr, "h:80") << key;
    EXPECT_EQ(s.NumOfDevs, 7);
    EXPECT_EQ(s.SID, "i");
  }
}

TEST(Records, DeletedAtFromABodyShowsInTheJsonForm) {
  Controller c;
  EXPECT_FALSE(model::decode(R"({"cid":"x","DeletedAt":"2021-06-01T14:03:09.25+09:00",)"
                             R"("CreatedAt":"2020-01-02T03:04:05Z"})",
                             c));
  ASSERT_TRUE(c.DeletedAt.has_value());
  // 14:03:09 at +09:00 is 05:03:09 UTC; the offset is kept beside the seconds so that the time can
  // be written back as it came.
  EXPECT_EQ(c.DeletedAt->sec, 1622523789);
  EXPECT_EQ(c.DeletedAt->offset, 9 * 3600);
  const std::string out = json(c);
  EXPECT_NE(out.find(R"("CreatedAt":"2020-01-02T03:04:05Z")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("DeletedAt":"2021-06-01T14:03:09.25+09:00")"), std::string::npos) << out;
  // null makes the row live again.
  EXPECT_FALSE(model::decode(R"({"DeletedAt":null})", c));
  // The record still held the time from the first body, so null has to clear the field and not
  // merely leave it alone.
  EXPECT_FALSE(c.DeletedAt.has_value());
  EXPECT_NE(json(c).find(R"("DeletedAt":null)"), std::string::npos);
}

TEST(Records, JsonFormReadsBack) {
  Service s;
  s.ID = 5;
  s.CreatedAt.sec = 1622523789;
  // A single nanosecond survives only if all nine decimals are written and read.
  s.CreatedAt.nsec = 1;
  s.UpdatedAt.sec = 1622523790;
  // A quote, a newline and a two-byte character, and "<" and ">" in the address: the escapes made
  // on writing must be undone on reading.
  s.SName = "na\"me\n\xc3\xa9";
  s.SID = kUuid;
  s.NumOfDevs = 3;
  s.Addr = "h<1>";
  Service back;
  ASSERT_FALSE(model::decode(json(s), back));
  // Comparing the JSON forms covers all the fields at once, the times included.
  EXPECT_EQ(json(back), json(s));
  EXPECT_EQ(back.SName, s.SName);
  EXPECT_EQ(back.Addr, s.Addr);
}

}  // namespace
