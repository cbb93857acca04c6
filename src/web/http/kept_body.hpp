#pragma once

// A body made once and answered many times (a kept listing). It carries the
// content type the server would sniff from it, so an answer neither copies
// nor sniffs it again: the connection sends it from where it lies.

#include <string>
#include <string_view>
#include <utility>

#include "web/http/sniff.hpp"

namespace web {

struct KeptBody {
  explicit KeptBody(std::string b)
      : bytes(std::move(b)),
        contentType(sniffContentType(std::string_view(bytes).substr(0, kSniffLength))) {}

  const std::string bytes;
  const std::string_view contentType;  // static storage, as sniffContentType gives it
};

}  // namespace web
