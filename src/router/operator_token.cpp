/*
 * Reads the operator token from a file and checks it before handing it out. readOperatorToken
 * opens the file, confirms on the open descriptor that it is a regular one, gathers bytes up to
 * the first newline and passes the line to tokenProblem. The token is filled in only after the
 * checks have passed, so a result with an error carries none.
 */
#include "router/operator_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace router {

namespace {

// A first line longer than this is no token anybody typed or generated.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

base::Error problem(const std::string& path, const std::string& reason) {
  return base::Error("operator token file '" + path + "': " + reason);
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t'; }

// Why the token cannot be used, or empty. Never quotes the token.
std::string tokenProblem(const std::string& token) {
  // The length is tested first, so front() and back() below are not called on an empty string.
  if (token.size() < kMinTokenBytes) {
    return "the token is " + std::to_string(token.size()) + " bytes long, at least " +
           std::to_string(kMinTokenBytes) + " are needed";
  }
  if (isSpace(token.front()) || isSpace(token.back())) {
    return "the token begins or ends with white space";
  }
  // Unsigned, so that bytes from 0x80 up pass instead of comparing as negative where char is
  // signed; a tab inside the token (0x09) is refused here.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7F) return "the token holds a control byte";
  }
  return {};
}

}  // namespace

OperatorTokenFile readOperatorToken(const std::string& path) {
  OperatorTokenFile out;
  // O_NONBLOCK: a FIFO placed there must not hold start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.error = problem(path, std::strerror(errno));
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = problem(path, S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
    ::close(fd);
    return out;
  }
  out.readableByOthers = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;

  std::string line;
  char buffer[4096];
  bool ended = false;
  // At most one buffer is gathered beyond the limit, enough to tell a line of exactly 65536 bytes
  // from a longer one.
  while (!ended && line.size() <= kMaxLineBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = problem(path, std::strerror(errno));
      ::close(fd);
      return out;
    }
    // At the end of the file without a newline, what was gathered counts as the line.
    if (n == 0) break;
    const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', std::size_t(n)));
    line.append(buffer, newline ? std::size_t(newline - buffer) : std::size_t(n));
    ended = newline != nullptr;
  }
  ::close(fd);
  if (line.size() > kMaxLineBytes) {
    out.error =
        problem(path, "the first line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
    return out;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (const std::string why = tokenProblem(line); !why.empty()) {
    out.error = problem(path, why);
    return out;
  }
  out.token = std::move(line);
  return out;
}

}  // namespace router
