#pragma once

// In-memory stand-ins for the server's request and response, a runner for one
// coroutine, and a capture of standard output, for unit tests of handlers and
// middleware.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "web/http/message.hpp"
#include "web/http/taken_connection.hpp"

namespace web::testing {

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// %XX decoding as the server applies it to the path; a bad escape stays as is.
inline std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

class FakeRequest : public Request {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // `target` as sent on the request line ("/a%20b?x=1"); path and query are
  // derived from it.
  FakeRequest(std::string method, std::string target, Fields headers = {}, std::string body = {})
      : fields(std::move(headers)),
        body(std::move(body)),
        method_(std::move(method)),
        target_(std::move(target)) {
    std::string_view t = target_;
    // Absolute form ("http://host/path"): the path starts after the authority.
    if (std::size_t scheme = t.find("://"); !t.starts_with('/') && scheme != t.npos) {
      std::size_t start = t.find_first_of("/?", scheme + 3);
      t = start == t.npos ? std::string_view() : t.substr(start);
    }
    std::size_t q = t.find('?');
    hasQuery_ = q != std::string_view::npos;
    path_ = percentDecode(t.substr(0, q));
    if (hasQuery_) query_ = std::string(t.substr(q + 1));
  }

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  std::string_view path() const override { return path_; }
  std::string_view rawQuery() const override { return query_; }
  bool hasQuery() const override { return hasQuery_; }
  unsigned version() const override { return version_; }

  std::string_view header(std::string_view name) const override {
    for (const auto& [k, v] : fields) {
      if (equalsIgnoreCase(k, name)) return v;
    }
    return {};
  }
  bool hasHeader(std::string_view name) const override {
    for (const auto& field : fields) {
      if (equalsIgnoreCase(field.first, name)) return true;
    }
    return false;
  }
  std::vector<std::string_view> headerValues(std::string_view name) const override {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : fields) {
      if (equalsIgnoreCase(k, name)) out.push_back(v);
    }
    return out;
  }

  bool hasBody() const override { return !body.empty(); }
  boost::asio::awaitable<BodyRead> readSome(std::span<char> buffer) override {
    if (readError) co_return BodyRead{0, *readError};
    std::size_t n = std::min(buffer.size(), body.size() - bodyPos);
    std::memcpy(buffer.data(), body.data() + bodyPos, n);
    bodyPos += n;
    co_return BodyRead{n, {}};
  }

  unsigned version_ = 11;
  Fields fields;
  std::string body;
  std::size_t bodyPos = 0;
  std::optional<base::Error> readError;  // returned by every readSome when set

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string query_;
  bool hasQuery_ = false;
};

// Follows the server's rules: the first status set is the one sent, later
// ones are only noted; the first write or flush fixes the head (status 200
// when none was set). Nothing is sniffed.
class FakeResponse : public Response {
 public:
  Headers& headers() override { return headers_; }
  void setStatus(int s) override {
    statusCalls.push_back(s);
    if (status == 0) status = s;
  }
  boost::asio::awaitable<base::Error> write(std::string_view bytes) override {
    if (writeFailure) co_return *writeFailure;
    sendHead();
    body.append(bytes);
    ++writes;
    co_return base::Error();
  }
  boost::asio::awaitable<base::Error> flush() override {
    if (writeFailure) co_return *writeFailure;
    sendHead();
    ++flushes;
    co_return base::Error();
  }
  void breakOff() override { brokenOff = true; }
  std::pair<std::unique_ptr<TakenConnection>, base::Error> takeOver() override {
    ++takeOvers;
    if (onTakeOver) return onTakeOver();
    return {nullptr, base::Error("this response cannot give its connection up")};
  }

  // The status the client would get once the handler has returned.
  int finalStatus() const { return status == 0 ? 200 : status; }
  // A header as it left with the head (or as it stands, if no head left yet).
  std::string_view sent(std::string_view name) const {
    return headSent ? sentHeaders.get(name) : headers_.get(name);
  }

  int status = 0;
  std::vector<int> statusCalls;
  std::string body;
  int writes = 0;
  int flushes = 0;
  int takeOvers = 0;
  bool brokenOff = false;
  bool headSent = false;
  Headers sentHeaders;
  std::optional<base::Error> writeFailure;
  std::function<std::pair<std::unique_ptr<TakenConnection>, base::Error>()> onTakeOver;

 private:
  void sendHead() {
    if (headSent) return;
    headSent = true;
    if (status == 0) status = 200;
    sentHeaders = headers_;
  }
  Headers headers_;
};

// Runs one coroutine to its end on a fresh io_context and rethrows what
// escaped it.
inline void runTask(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  io.run();
  if (!finished) throw std::logic_error("the task did not finish");
  if (failure) std::rethrow_exception(failure);
}

// Sends file descriptor 1 to a temporary file while alive; text() reads what
// arrived so far.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/ym-stdout-XXXXXX";
    file_ = ::mkstemp(name);
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    saved_ = ::dup(1);
    ::dup2(file_, 1);
  }
  ~StdoutCapture() {
    restore();
    ::close(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, offset);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace web::testing
