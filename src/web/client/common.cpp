/*
 * Words the cause of a failed read for error messages, with a lowercasing helper that changes
 * ASCII letters only.
 */
#include "web/client/common.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace web::client_detail {

namespace http = boost::beast::http;

std::string lowerText(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string readCause(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  // One error stands for Beast's whole HTTP category, which also holds end_of_stream and
  // partial_message, so those are matched first.
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "malformed HTTP answer: " + ec.message();
  }
  return "read: " + lowerText(ec.message());
}

}  // namespace web::client_detail
