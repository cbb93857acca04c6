/*
 * Writes a Device as JSON or in its print form, and reads one from JSON through a field table.
 * Both directions put the header shared by the records before the six text fields declared in
 * Device itself.
 */
#include "model/device.hpp"

#include "base/log.hpp"
#include "json/writer.hpp"
#include "model/record_io.hpp"

namespace model {
namespace {

// These keys must stay the same as those written by appendJson(), or a written record would not
// read back whole.
constexpr json::Field kOwn[] = {
    {"did", json::FieldType::String, &detail::fieldAt<Device, &Device::DID>},
    {"dname", json::FieldType::String, &detail::fieldAt<Device, &Device::DName>},
    {"type", json::FieldType::String, &detail::fieldAt<Device, &Device::Type>},
    {"cid", json::FieldType::String, &detail::fieldAt<Device, &Device::CID>},
    {"sid", json::FieldType::String, &detail::fieldAt<Device, &Device::SID>},
    {"sname", json::FieldType::String, &detail::fieldAt<Device, &Device::SName>},
};
constexpr auto kFields = detail::withHeader<Device>(kOwn);
constexpr json::RecordSchema kSchema{"Device", kFields};

}  // namespace

void appendJson(std::string& out, const Device& d) {
  detail::beginJson(out, d);
  // No comma is written here, so beginJson() has to leave the object ready for its next member.
  out.append("\"did\":");
  json::appendString(out, d.DID);
  out.append(",\"dname\":");
  json::appendString(out, d.DName);
  out.append(",\"type\":");
  json::appendString(out, d.Type);
  out.append(",\"cid\":");
  json::appendString(out, d.CID);
  out.append(",\"sid\":");
  json::appendString(out, d.SID);
  out.append(",\"sname\":");
  json::appendString(out, d.SName);
  out.push_back('}');
}

void appendJson(std::string& out, const std::vector<Device>& list) {
  detail::appendJsonList(out, list);
}

std::string printForm(const Device& d) {
  std::string out;
  detail::beginPrint(out, d);
  // The values are printed without names, so only this order tells them apart.
  for (const std::string* s : {&d.DID, &d.DName, &d.Type, &d.CID, &d.SID, &d.SName}) {
    out.push_back(' ');
    base::appendLoggable(out, *s);
  }
  out.push_back('}');
  return out;
}

base::Error decode(std::string_view text, Device& d) {
  return json::decodeRecord(text, kSchema, &d);
}

}  // namespace model
