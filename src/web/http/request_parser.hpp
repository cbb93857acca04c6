#pragma once

// The request head's storage and Beast's parser over it. Private to the
// http room.

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/wire.hpp"

namespace web {

// Request line and header block together.
inline constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;

// The request head as parsed: method, target and every field, copied into
// one buffer that the connection keeps from request to request.
class RequestHead {
 public:
  void clear() {
    bytes_.clear();
    fields_.clear();
    method_ = {};
    target_ = {};
    headerDone_ = false;
  }
  void setLine(std::string_view method, std::string_view target, unsigned version) {
    method_ = keep(method);
    target_ = keep(target);
    version_ = version;
  }
  void addField(std::string_view name, std::string_view value) {
    if (headerDone_) return;  // trailer fields of a chunked body count for nothing
    fields_.push_back({keep(name), keep(value)});
  }
  void finishHeader() { headerDone_ = true; }

  std::string_view method() const { return view(method_); }
  std::string_view target() const { return view(target_); }
  unsigned version() const { return version_; }
  std::string_view find(std::string_view name, bool& found) const {
    for (const auto& f : fields_) {
      if (wire::equalsIgnoreCase(view(f.name), name)) {
        found = true;
        return view(f.value);
      }
    }
    found = false;
    return {};
  }
  void findAll(std::string_view name, std::vector<std::string_view>& out) const {
    forEach(name, [&](std::string_view value) { out.push_back(value); });
  }
  template <class F>
  void forEach(std::string_view name, F&& f) const {
    for (const auto& field : fields_) {
      if (wire::equalsIgnoreCase(view(field.name), name)) f(view(field.value));
    }
  }

 private:
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  struct Field {
    Span name;
    Span value;
  };
  Span keep(std::string_view text) {
    const Span span{static_cast<std::uint32_t>(bytes_.size()),
                    static_cast<std::uint32_t>(text.size())};
    bytes_.append(text);
    return span;
  }
  std::string_view view(Span s) const { return std::string_view(bytes_).substr(s.offset, s.size); }

  std::string bytes_;
  std::vector<Field> fields_;
  Span method_;
  Span target_;
  unsigned version_ = 11;
  bool headerDone_ = false;
};

// Beast's parser with our own storage: fields of any length up to the
// header limit, and body bytes delivered straight into the caller's buffer.
// Fields the scanner renamed are stored under their own names again.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(RequestHead& head, const wire::HeadScanner& scanner)
      : head_(head), scanner_(scanner) {
    head_.clear();
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    body_limit(boost::none);
  }
  // The head bytes given to the next put(), and their offset in the head;
  // null once the head is parsed.
  void setWindow(const char* data, std::size_t offset) {
    window_ = data;
    windowOffset_ = offset;
  }
  // Where the next body bytes go.
  void setDestination(char* out, std::size_t size) {
    out_ = out;
    room_ = size;
  }
  std::size_t room() const { return room_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code&) override {
    head_.setLine(method, target, static_cast<unsigned>(version));
  }
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::system::error_code& ec) override {
    ec = boost::beast::http::error::bad_version;  // never called for requests
  }
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code&) override {
    const auto& renamed = scanner_.renamed();
    char restored[16];  // "Proxy-Connection", the longest name renamed
    if (window_ != nullptr && nextRenamed_ < renamed.size() && name.size() <= sizeof restored &&
        windowOffset_ + static_cast<std::size_t>(name.data() - window_) ==
            renamed[nextRenamed_].offset) {
      std::memcpy(restored, name.data(), name.size());
      restored[0] = renamed[nextRenamed_++].first;
      head_.addField(std::string_view(restored, name.size()), value);
      return;
    }
    head_.addField(name, value);
  }
  void on_header_impl(boost::system::error_code&) override { head_.finishHeader(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t take(std::string_view body, boost::system::error_code& ec) {
    const std::size_t n = std::min(body.size(), room_);
    if (n > 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  RequestHead& head_;
  const wire::HeadScanner& scanner_;
  const char* window_ = nullptr;
  std::size_t windowOffset_ = 0;
  std::size_t nextRenamed_ = 0;
  char* out_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace web
