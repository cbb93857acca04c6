/*
 * Declares a device record, six text fields on top of the shared Model header, and the functions
 * that write it as text and decode it.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace model {

struct Device : Model {
  std::string DID;
  std::string DName;
  std::string Type;
  std::string CID;
  std::string SID;
  std::string SName;
};

void appendJson(std::string& out, const Device& d);
void appendJson(std::string& out, const std::vector<Device>& list);
std::string printForm(const Device& d);
base::Error decode(std::string_view text, Device& d);

}  // namespace model
