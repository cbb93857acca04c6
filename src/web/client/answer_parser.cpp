#include "web/client/answer_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "base/ascii.hpp"

namespace web::client_detail {

namespace http = boost::beast::http;

// The first of each counts, as a lookup in the whole list of fields would
// find it.
void AnswerParser::on_field_impl(http::field name, string_view, string_view value, error_code&) {
  if (name == http::field::location && !sawLocation_) {
    sawLocation_ = true;
    location_.assign(value.data(), value.size());
  } else if (name == http::field::content_encoding && !sawEncoding_) {
    sawEncoding_ = true;
    gzip_ = base::equalsIgnoreCase(std::string_view(value.data(), value.size()), "gzip");
  } else if (name == http::field::transfer_encoding && otherCoding_.empty()) {
    std::string_view rest(value.data(), value.size());
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      std::string_view coding = rest.substr(0, comma);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (!coding.empty() && !base::equalsIgnoreCase(coding, "chunked")) {
        otherCoding_.assign(coding);
        break;
      }
    }
  }
}

std::size_t AnswerParser::on_body_impl(string_view body, error_code& ec) {
  const std::size_t n = std::min(room_, body.size());
  if (n > 0) std::memcpy(out_, body.data(), n);
  out_ += n;
  room_ -= n;
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace web::client_detail
