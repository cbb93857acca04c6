/*
 * Implements the small pieces the harness builds on: time left for polling, header lists that keep
 * their order and duplicates, and files in temporary directories. File operations throw Failure
 * with the path or the system's reason, while cleanup and the existence check stay silent.
 */
#include "common.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

int Deadline::pollMs() const {
  // Rounded up so that a poll does not spin at the end: 0.3 ms left gives 1, while a passed
  // deadline gives 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // Sizes are compared first because std::equal reads as much of b as a is long.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string name, std::string value) {
  lines_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : lines_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : lines_) {
    if (equalsIgnoreCase(n, name)) values.push_back(v);
  }
  return values;
}

TempDir::TempDir() {
  // A writable array, since mkdtemp puts the chosen name in place of the X's.
  char pattern[] = "/tmp/ym-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    throw Failure(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return joinPath(path_, name); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // "/tmp/a" and "/tmp/a/" both give "/tmp/a/b" for "b"; an empty dir gives "/b".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, std::string_view content, bool executable) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw Failure("cannot write " + path);
  }
  // The inner block has closed the stream, as Linux refuses to execute a file still open for
  // writing.
  if (executable && ::chmod(path.c_str(), 0755) != 0) {
    throw Failure("chmod " + path + ": " + std::strerror(errno));
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace e2e
