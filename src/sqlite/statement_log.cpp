/*
 * Builds the text of log entries and writes nothing itself. The three entry builders share one
 * shape: begin lays down the line break and the time prefix, then the coloured pieces are appended
 * in reading order. The statement and location they take are plain text, such as explain and
 * location return. A colour stays in force until the next escape code, so moving an append also
 * changes what is coloured.
 */
#include "sqlite/statement_log.hpp"

#include <cstdio>
#include <type_traits>
#include <variant>

namespace sqlite {

namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kMagenta = "\033[35m";
constexpr std::string_view kRedBold = "\033[31;1m";
constexpr std::string_view kBlueBold = "\033[34;1m";
constexpr std::string_view kMagentaBold = "\033[35;1m";

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void appendArg(std::string& out, const Arg& arg) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("NULL");
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          appendQuoted(out, v);
        } else if constexpr (std::is_same_v<T, base::Time>) {
          // The log has a time format of its own; binding uses base::formatStored instead.
          appendQuoted(out, base::formatStatementArg(v));
        } else {
          // Both integer types land here, each with its own to_string overload, so an unsigned
          // value above the signed range still prints as positive.
          out.append(std::to_string(v));
        }
      },
      arg);
}

void appendElapsed(std::string& out, std::int64_t elapsedNs) {
  char buf[48];
  // 1234567 ns prints as [1.235ms]. Even the largest 64-bit count needs fewer than 30 characters,
  // so n stays below the buffer size and the append reads only what was written.
  const int n = std::snprintf(buf, sizeof buf, "[%.3fms] ", static_cast<double>(elapsedNs) / 1e6);
  out.append(buf, static_cast<std::size_t>(n));
}

void appendRows(std::string& out, std::int64_t rows) {
  out.append("[rows:");
  if (rows < 0) {
    out.push_back('-');
  } else {
    out.append(std::to_string(rows));
  }
  out.push_back(']');
}

std::string begin(const base::Time& at, std::size_t extra) {
  std::string out = "\r\n";
  // The sizes only spare reallocations; a longer entry still grows the string.
  out.reserve(64 + extra);
  base::appendLogPrefix(out, at);
  return out;
}

}  // namespace

std::string location(const std::source_location& loc) {
  std::string out = loc.file_name();
  out.push_back(':');
  out.append(std::to_string(loc.line()));
  return out;
}

std::string explain(std::string_view sql, std::span<const Arg> args) {
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  std::size_t next = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      // A doubled quote closes the quoting and at once reopens it, so the mark in 'it''s ?' stays.
      // The other quote characters are plain text in between.
      if (c == quote) quote = 0;
      out.push_back(c);
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out.push_back(c);
    } else if (c == '?' && next < args.size()) {
      // With the single argument 7, "a = ? AND b = ?" becomes "a = 7 AND b = ?": marks beyond the
      // arguments stay as written.
      appendArg(out, args[next++]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string errorEntry(const base::Time& at, std::string_view location, std::string_view error,
                       std::int64_t elapsedNs, std::int64_t rows, std::string_view statement) {
  std::string out = begin(at, location.size() + error.size() + statement.size());
  out.append(kRedBold).append(location).push_back(' ');
  out.append(kMagentaBold).append(error).push_back('\n');
  // The reset ends the bold, which a plain colour code would leave on.
  out.append(kReset).append(kYellow);
  appendElapsed(out, elapsedNs);
  out.append(kBlueBold);
  appendRows(out, rows);
  out.append(kReset).push_back(' ');
  out.append(statement).push_back('\n');
  return out;
}

std::string slowEntry(const base::Time& at, std::string_view location, std::int64_t elapsedNs,
                      std::int64_t rows, std::string_view statement) {
  std::string out = begin(at, location.size() + statement.size());
  out.append(kGreen).append(location).push_back(' ');
  out.append(kYellow).append("SLOW SQL >= ");
  out.append(std::to_string(kSlowThreshold.count())).append("ms\n");
  out.append(kReset).append(kRedBold);
  appendElapsed(out, elapsedNs);
  out.append(kYellow);
  appendRows(out, rows);
  out.append(kMagenta).push_back(' ');
  out.append(statement).append(kReset).push_back('\n');
  return out;
}

std::string openErrorEntry(const base::Time& at, std::string_view location,
                           std::string_view error) {
  std::string out = begin(at, location.size() + error.size());
  out.append(kMagenta).append(location).push_back('\n');
  out.append(kReset).append(kRed).append("[error] ").append(kReset);
  out.append("failed to initialize database, got error ").append(error).push_back('\n');
  return out;
}

}  // namespace sqlite
