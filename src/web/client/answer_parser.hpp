#pragma once

// The reader of an answer's head and chunk framing. It keeps only what the
// exchange asks of the head (status, the first Location and whether the body
// is gzip), so that a head costs no allocation per field; the data of a
// chunked body goes straight into the buffer the reader is handed.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web::client_detail {

class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  int status() const { return status_; }
  // Empty when the answer has none.
  std::string_view location() const { return location_; }
  bool gzip() const { return gzip_; }
  // A Transfer-Encoding that is more than chunked: codings nothing here
  // undoes. Empty when there is none.
  std::string_view otherCoding() const { return otherCoding_; }

  // Where the next pieces of a chunked body go; `put` stops with
  // need_buffer once it is full.
  void setOutput(char* data, std::size_t size) {
    out_ = data;
    room_ = size;
  }
  std::size_t room() const { return room_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { status_ = code; }
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  int status_ = 0;
  std::string location_;
  bool sawLocation_ = false;
  bool sawEncoding_ = false;
  bool gzip_ = false;
  std::string otherCoding_;
  char* out_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace web::client_detail
