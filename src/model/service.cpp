/*
 * Turns a service into JSON or print text, and reads one from JSON through a field table. Both
 * writers let the shared header code start the text, then add the service's own four values and
 * the closing brace. Reading goes through kSchema, whose entries pair a key with a function
 * locating that member.
 */
#include "model/service.hpp"

#include "base/log.hpp"
#include "json/writer.hpp"
#include "model/record_io.hpp"

namespace model {
namespace {

// These keys must match the literals in appendJson, or written text would not decode into the same
// members.
constexpr json::Field kOwn[] = {
    {"sname", json::FieldType::String, &detail::fieldAt<Service, &Service::SName>},
    {"sid", json::FieldType::String, &detail::fieldAt<Service, &Service::SID>},
    {"ndevs", json::FieldType::Int64, &detail::fieldAt<Service, &Service::NumOfDevs>},
    {"Addr", json::FieldType::String, &detail::fieldAt<Service, &Service::Addr>},
};
// Eight entries: the header's four, then kOwn at indexes 4 to 7.
constexpr auto kFields = detail::withHeader<Service>(kOwn);
constexpr json::RecordSchema kSchema{"Service", kFields};

}  // namespace

void appendJson(std::string& out, const Service& s) {
  detail::beginJson(out, s);
  out.append("\"sname\":");
  json::appendString(out, s.SName);
  out.append(",\"sid\":");
  json::appendString(out, s.SID);
  out.append(",\"ndevs\":");
  json::appendInt(out, s.NumOfDevs);
  out.append(",\"Addr\":");
  json::appendString(out, s.Addr);
  out.push_back('}');
}

void appendJson(std::string& out, const std::vector<Service>& list) {
  detail::appendJsonList(out, list);
}

std::string printForm(const Service& s) {
  std::string out;
  detail::beginPrint(out, s);
  out.push_back(' ');
  base::appendLoggable(out, s.SName);
  out.push_back(' ');
  base::appendLoggable(out, s.SID);
  out.push_back(' ');
  out += std::to_string(s.NumOfDevs);
  out.push_back(' ');
  base::appendLoggable(out, s.Addr);
  out.push_back('}');
  return out;
}

base::Error decode(std::string_view text, Service& s) {
  return json::decodeRecord(text, kSchema, &s);
}

}  // namespace model
