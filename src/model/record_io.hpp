#pragma once

// Pieces shared by the three record kinds: the header's JSON keys, its JSON
// and print forms, and the list forms.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "model/model.hpp"

namespace model::detail {

// Storage of member `M` inside a record of kind `R`, for a json::Field.
template <class R, auto M>
void* fieldAt(void* record) {
  return &(static_cast<R*>(record)->*M);
}

// The header's fields followed by the record's own, in declaration order.
template <class R, std::size_t N>
constexpr std::array<json::Field, 4 + N> withHeader(const json::Field (&own)[N]) {
  std::array<json::Field, 4 + N> all{{
      {"ID", json::FieldType::Uint64, &fieldAt<R, &R::ID>},
      {"CreatedAt", json::FieldType::Time, &fieldAt<R, &R::CreatedAt>},
      {"UpdatedAt", json::FieldType::Time, &fieldAt<R, &R::UpdatedAt>},
      {"DeletedAt", json::FieldType::OptionalTime, &fieldAt<R, &R::DeletedAt>},
  }};
  for (std::size_t i = 0; i < N; ++i) all[4 + i] = own[i];
  return all;
}

// "{" and the header's members, each followed by a comma.
void beginJson(std::string& out, const Model& m);
// "&{{ID created updated {deleted valid}}" ; the record's own values follow,
// each after a space, then "}".
void beginPrint(std::string& out, const Model& m);

template <class R>
void appendJsonList(std::string& out, const std::vector<R>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJson(out, list[i]);
  }
  out.push_back(']');
}

void appendAddress(std::string& out, const void* p);

template <class R>
std::string printAddresses(const std::vector<R>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    appendAddress(out, &list[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace model::detail
