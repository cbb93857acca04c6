/*
 * Table tests for two readers of request data: router::cutRecordId takes a record's id from a
 * decoded path, and router::approvalDecision turns a message into yes, no or neither.
 */
#include "router/removal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "router/decision.hpp"

namespace {

struct IdCase {
  std::string_view path;
  std::optional<std::string_view> id;
};

TEST(RecordId, IsOneNonEmptySegmentAfterTheCollection) {
  // The prefix includes its closing slash, so "/devicesx" does not match. A further slash in the
  // rest refuses the path; it does not shorten the id to "x".
  const IdCase cases[] = {
      {"/devices/0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f", "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f"},
      {"/devices/x", "x"},
      {"/devices/a b?c", "a b?c"},  // the path as decoded: the query is not in it
      {"/devices/", std::nullopt},
      {"/devices/x/", std::nullopt},
      {"/devices/x/y", std::nullopt},
      {"/devices", std::nullopt},
      {"/devicesx", std::nullopt},
      {"/controllers/x", std::nullopt},
  };
  for (const IdCase& c : cases) {
    EXPECT_EQ(router::cutRecordId(c.path, "/devices/"), c.id) << c.path;
  }
}

struct DecisionCase {
  json::StringMap msg;
  // Empty means the member is there with an unknown value. A missing member is true instead, so ""
  // and absence must not be treated alike.
  std::optional<bool> decision;
};

TEST(ApprovalDecision, ApproveOrNothingIsYesRejectIsNoElseNone) {
  const DecisionCase cases[] = {
      {{{"did", "x"}}, true},
      {{{"did", "x"}, {"decision", "approve"}}, true},
      {{{"did", "x"}, {"decision", "reject"}}, false},
      {{{"decision", "reject"}}, false},
      {{{"did", "x"}, {"decision", ""}}, std::nullopt},
      {{{"did", "x"}, {"decision", "Reject"}}, std::nullopt},
      {{{"did", "x"}, {"decision", "no"}}, std::nullopt},
      {{{"did", "x"}, {"decision", " approve"}}, std::nullopt},
      // Only the member spelled exactly "decision" counts, as for "did".
      {{{"did", "x"}, {"Decision", "reject"}}, true},
  };
  for (const DecisionCase& c : cases) {
    EXPECT_EQ(router::approvalDecision(c.msg), c.decision);
  }
}

}  // namespace
