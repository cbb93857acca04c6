/*
 * Checks the exact text of the statement log by calling the formatting functions with fixed
 * inputs; no database is opened. explain runs over a table of cases, each a statement, its
 * arguments and the wanted text. The entry builders are compared with complete strings, so every
 * space, newline and colour sequence counts. They take the time as an argument, here kAt, which
 * keeps the results the same on every run.
 */
#include "sqlite/statement_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sqlite::Arg;

// 2020-09-13 12:26:40 UTC.
const base::Time kAt = base::fromUnix(1600000000);

// The offset moves the clock shown, not the instant: nine hours turn 12:26:40 into 21:26:40.
base::Time withOffset(std::int64_t sec, std::int32_t nsec, std::int32_t offset) {
  base::Time t = base::fromUnix(sec, nsec);
  t.offset = offset;
  t.zone = nullptr;
  return t;
}

struct ExplainCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string sql;
  // Text arguments are views that own nothing; the cases use literals, which live as long as the
  // program.
  std::vector<Arg> args;
  std::string want;
};

class Explain : public testing::TestWithParam<ExplainCase> {};

TEST_P(Explain, WritesEachArgumentInPlaceOfItsMark) {
  const ExplainCase& c = GetParam();
  EXPECT_EQ(sqlite::explain(c.sql, c.args), c.want);
}

// Inner double quotes get a backslash, but a backslash itself is left alone. Times are cut to
// milliseconds and lose trailing zeros: .123456789 becomes .123 and .500 becomes .5. A mark inside
// any of the three kinds of quotes uses up no argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, Explain,
    testing::Values(
        ExplainCase{"text",
                    "SELECT * FROM t WHERE a=?",
                    {std::string_view("north")},
                    R"(SELECT * FROM t WHERE a="north")"},
        ExplainCase{"empty_text", "a=?", {std::string_view("")}, R"(a="")"},
        ExplainCase{
            "inner_quote", "a=?", {std::string_view(R"(say "hi" \ ok)")}, R"(a="say \"hi\" \ ok")"},
        ExplainCase{"null_and_numbers",
                    "VALUES (?,?,?)",
                    {nullptr, std::int64_t{-42}, std::uint64_t{18446744073709551615u}},
                    "VALUES (NULL,-42,18446744073709551615)"},
        ExplainCase{"time_to_milliseconds",
                    "t=?",
                    {withOffset(1600000000, 123456789, 9 * 3600)},
                    R"(t="2020-09-13 21:26:40.123")"},
        ExplainCase{"time_trailing_zeros",
                    "t=?",
                    {base::fromUnix(1600000000, 500000000)},
                    R"(t="2020-09-13 12:26:40.5")"},
        ExplainCase{"unset_time", "t=?", {base::Time{}}, R"(t="0000-00-00 00:00:00")"},
        ExplainCase{"marks_in_quotes_stay",
                    "SELECT '?', `?`, \"?\" FROM t WHERE a=?",
                    {std::int64_t{1}},
                    "SELECT '?', `?`, \"?\" FROM t WHERE a=1"},
        ExplainCase{
            "missing_argument_leaves_mark", "a=? AND b=?", {std::int64_t{7}}, "a=7 AND b=?"}),
    [](const testing::TestParamInfo<ExplainCase>& info) { return std::string(info.param.name); });

TEST(StatementLog, ErrorEntry) {
  // The duration is given in nanoseconds: 1234567 is 1.234567 ms, rounded to 1.235.
  EXPECT_EQ(sqlite::errorEntry(kAt, "src/model/handler.cpp:45", "record not found", 1234567, 0,
                               R"(SELECT * FROM `t` WHERE a="x")"),
            "\r\n2020/09/13 12:26:40 "
            "\033[31;1msrc/model/handler.cpp:45 \033[35;1mrecord not found\n"
            "\033[0m\033[33m[1.235ms] \033[34;1m[rows:0]\033[0m SELECT * FROM `t` WHERE a=\"x\"\n");
}

TEST(StatementLog, ErrorEntryWithUnknownRowCount) {
  // A row count of -1 stands for unknown and is printed as a dash, unlike a true 0.
  EXPECT_EQ(sqlite::errorEntry(kAt, "f.cpp:1", "database is locked", 5000000000, -1, "BEGIN"),
            "\r\n2020/09/13 12:26:40 "
            "\033[31;1mf.cpp:1 \033[35;1mdatabase is locked\n"
            "\033[0m\033[33m[5000.000ms] \033[34;1m[rows:-]\033[0m BEGIN\n");
}

TEST(StatementLog, SlowEntry) {
  // The heading names the limit of 200 ms, while the measured 250000400 ns appears in brackets as
  // 250.000ms.
  EXPECT_EQ(sqlite::slowEntry(kAt, "src/model/handler.cpp:9", 250000400, 3, "SELECT 1"),
            "\r\n2020/09/13 12:26:40 "
            "\033[32msrc/model/handler.cpp:9 \033[33mSLOW SQL >= 200ms\n"
            "\033[0m\033[31;1m[250.000ms] \033[33m[rows:3]\033[35m SELECT 1\033[0m\n");
}

TEST(StatementLog, OpenErrorEntry) {
  EXPECT_EQ(sqlite::openErrorEntry(kAt, "src/model/handler.cpp:12", "unable to open database file"),
            "\r\n2020/09/13 12:26:40 "
            "\033[35msrc/model/handler.cpp:12\n\033[0m\033[31m[error] \033[0m"
            "failed to initialize database, got error unable to open database file\n");
}

TEST(StatementLog, LocationIsFileAndLine) {
  // Kept in a variable because line() gives the line where current() is written; a second call
  // would name another line.
  const std::source_location here = std::source_location::current();
  EXPECT_EQ(sqlite::location(here),
            std::string(here.file_name()) + ":" + std::to_string(here.line()));
  // The compiler reports the path it was given, so this holds only when the build passes paths
  // relative to the repository root.
  EXPECT_EQ(std::string(here.file_name()), "tests/unit/sqlite/statement_log_test.cpp");
}

}  // namespace
