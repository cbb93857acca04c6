#pragma once

// Entries of the statement log on standard output. Each function returns one
// whole entry, so it can be written with a single write.

#include <chrono>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "sqlite/database.hpp"

namespace sqlite {

inline constexpr std::chrono::milliseconds kSlowThreshold{200};

// "file:line" of a source location.
std::string location(const std::source_location& loc);

// The statement with each argument written in place of its mark: texts and
// times in double quotes (an inner double quote preceded by a backslash),
// NULL for nothing, numbers as they are. Marks inside quoted SQL are left alone.
std::string explain(std::string_view sql, std::span<const Arg> args);

// A failed statement; rows -1 prints as "-".
std::string errorEntry(const base::Time& at, std::string_view location, std::string_view error,
                       std::int64_t elapsedNs, std::int64_t rows, std::string_view statement);

// A statement that took kSlowThreshold or longer.
std::string slowEntry(const base::Time& at, std::string_view location, std::int64_t elapsedNs,
                      std::int64_t rows, std::string_view statement);

// The database file could not be opened.
std::string openErrorEntry(const base::Time& at, std::string_view location, std::string_view error);

}  // namespace sqlite
