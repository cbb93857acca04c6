/*
 * Takes the wanted fields from an answer's head and copies body bytes into the buffer last given
 * to setOutput, whose pointer and room move on with each piece.
 */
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
  } else if (name == http::field::transfer_encoding && otherCoding_.empty() &&
             !base::equalsIgnoreCase(std::string_view(value.data(), value.size()), "chunked")) {
    // A plain chunked value is passed over without being kept, so a later field with another
    // coding still counts.
    otherCoding_.assign(value.data(), value.size());
  }
}

std::size_t AnswerParser::on_body_impl(string_view body, error_code& ec) {
  const std::size_t n = std::min(room_, body.size());
  if (n > 0) std::memcpy(out_, body.data(), n);
  out_ += n;
  room_ -= n;
  // With room for 10 bytes and 16 arriving, 10 are copied and reported as taken, and need_buffer
  // stops the parse.
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace web::client_detail
