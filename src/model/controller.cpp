/*
 * Turns a Controller into JSON or its print form, and fills one from JSON text. The writers list
 * the fields by hand while decode() goes by the kSchema table, so a new field must be added in
 * each. The header shared by the records is left to the detail helpers.
 */
#include "model/controller.hpp"

#include "base/log.hpp"
#include "json/writer.hpp"
#include "model/record_io.hpp"

namespace model {
namespace {

constexpr json::Field kOwn[] = {
    {"cid", json::FieldType::String, &detail::fieldAt<Controller, &Controller::CID>},
    {"cname", json::FieldType::String, &detail::fieldAt<Controller, &Controller::CName>},
    {"key", json::FieldType::String, &detail::fieldAt<Controller, &Controller::Key>},
};
constexpr auto kFields = detail::withHeader<Controller>(kOwn);
constexpr json::RecordSchema kSchema{"Controller", kFields};

}  // namespace

void appendJson(std::string& out, const Controller& c) {
  detail::beginJson(out, c);
  out.append("\"cid\":");
  json::appendString(out, c.CID);
  out.append(",\"cname\":");
  json::appendString(out, c.CName);
  out.append(",\"key\":");
  json::appendString(out, c.Key);
  out.push_back('}');
}

void appendJson(std::string& out, const std::vector<Controller>& list) {
  detail::appendJsonList(out, list);
}

std::string printForm(const Controller& c) {
  std::string out;
  detail::beginPrint(out, c);
  for (const std::string* s : {&c.CID, &c.CName, &c.Key}) {
    out.push_back(' ');
    base::appendLoggable(out, *s);
  }
  // Closes the outer brace opened by beginPrint(); the one around the header is closed already.
  out.push_back('}');
  return out;
}

std::string printForm(const std::vector<Controller>& list) { return detail::printAddresses(list); }

base::Error decode(std::string_view text, Controller& c) {
  return json::decodeRecord(text, kSchema, &c);
}

}  // namespace model
