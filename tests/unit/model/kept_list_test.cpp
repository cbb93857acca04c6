// The controller list kept between reads: never older than the file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../sqlite/test_support.hpp"
#include "model/handler.hpp"

namespace {

using testsupport::RawDb;
using testsupport::StdoutCapture;
using testsupport::TempDir;

std::vector<std::string> names(model::DBHandler& db) {
  auto [list, err] = db.GetControllers();
  EXPECT_FALSE(err) << err.text();
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.CName);
  return out;
}

TEST(KeptControllerList, FollowsWritesOfThisStoreAndOfOtherProcesses) {
  TempDir dir;
  const std::string path = dir.file("dump.db");
  auto [db, err] = model::newSqliteHandler(path);
  ASSERT_FALSE(err) << err.text();
  StdoutCapture out;
  EXPECT_EQ(names(*db), std::vector<std::string>{});
  ASSERT_FALSE(db->AddController(R"({"cname":"a"})").second);
  EXPECT_EQ(names(*db), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(*db), (std::vector<std::string>{"a"}));

  RawDb raw(path);
  ASSERT_EQ(raw.exec("INSERT INTO controllers (created_at, updated_at, cid, cname, `key`) "
                     "VALUES ('2021-01-01 00:00:00+00:00', '2021-01-01 00:00:00+00:00', 'c2', "
                     "'b', 'c2')"),
            "");
  EXPECT_EQ(names(*db), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(raw.exec("UPDATE controllers SET deleted_at = '2021-01-02 00:00:00+00:00' "
                     "WHERE cname = 'a'"),
            "");
  EXPECT_EQ(names(*db), (std::vector<std::string>{"b"}));
  ASSERT_EQ(raw.exec("UPDATE controllers SET cname = 'c'"), "");
  EXPECT_EQ(names(*db), (std::vector<std::string>{"c"}));
  out.finish();
}

}  // namespace
