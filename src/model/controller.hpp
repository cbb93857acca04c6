#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace model {

struct Controller : Model {
  std::string CID;
  std::string CName;
  std::string Key;

  bool operator==(const Controller&) const = default;
};

void appendJson(std::string& out, const Controller& c);
void appendJson(std::string& out, const std::vector<Controller>& list);
// "&{{ID created updated {deleted false}} cid cname key}" without line break.
std::string printForm(const Controller& c);
// "[0x... 0x...]": the address of each record of the list.
std::string printForm(const std::vector<Controller>& list);
base::Error decode(std::string_view text, Controller& c);

}  // namespace model
