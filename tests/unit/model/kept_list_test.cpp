// The controller and service lists kept between reads: never older than the
// file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../sqlite/test_support.hpp"
#include "model/handler.hpp"

namespace {

using testsupport::RawDb;
using testsupport::StdoutCapture;
using testsupport::TempDir;

// Reads the list through the handler and reduces it to the names, in the order given. An error
// fails the test but does not stop it, and the names of whatever list came with it are returned.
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
  // Nothing was written since the last read, so a list kept from it must give the same answer.
  EXPECT_EQ(names(*db), (std::vector<std::string>{"a"}));

  // A second connection to the same file, which goes round the handler: the handler is not told of
  // these writes and has to notice them from the file. exec() returns an empty string on success.
  RawDb raw(path);
  ASSERT_EQ(raw.exec("INSERT INTO controllers (created_at, updated_at, cid, cname, `key`) "
                     "VALUES ('2021-01-01 00:00:00+00:00', '2021-01-01 00:00:00+00:00', 'c2', "
                     "'b', 'c2')"),
            "");
  EXPECT_EQ(names(*db), (std::vector<std::string>{"a", "b"}));
  // Rows are deleted softly: a set deleted_at takes "a" out of the list while the row stays in the
  // table.
  ASSERT_EQ(raw.exec("UPDATE controllers SET deleted_at = '2021-01-02 00:00:00+00:00' "
                     "WHERE cname = 'a'"),
            "");
  EXPECT_EQ(names(*db), (std::vector<std::string>{"b"}));
  // Without a WHERE this renames the deleted row too, yet a single "c" is listed, as the other row
  // is still hidden.
  ASSERT_EQ(raw.exec("UPDATE controllers SET cname = 'c'"), "");
  EXPECT_EQ(names(*db), (std::vector<std::string>{"c"}));
  out.finish();
}

// The list handed out without the store is the one last read, and only while
// nothing has been committed since.
TEST(KeptLists, AreGivenOutOnlyWhileTheFileIsUnchanged) {
  TempDir dir;
  const std::string path = dir.file("dump.db");
  auto [db, err] = model::newSqliteHandler(path);
  ASSERT_FALSE(err) << err.text();
  StdoutCapture out;
  // Null until a first read has filled the list.
  EXPECT_EQ(db->keptControllers(), nullptr);
  EXPECT_EQ(db->keptServices(), nullptr);
  ASSERT_FALSE(db->AddService("cam"));
  auto [services, sErr] = db->GetServices();
  ASSERT_FALSE(sErr) << sErr.text();
  ASSERT_EQ(services.size(), 1u);
  ASSERT_NE(db->keptServices(), nullptr);
  EXPECT_EQ(*db->keptServices(), services);

  // A device of the service changes its count.
  model::Device device;
  device.DID = "d1";
  device.SName = "cam";
  ASSERT_FALSE(db->AddDevice(device));
  // The write went to a device, but the services carry a count of their devices, so the kept list
  // would now be wrong.
  EXPECT_EQ(db->keptServices(), nullptr);
  auto [counted, cErr] = db->GetServices();
  ASSERT_FALSE(cErr) << cErr.text();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].NumOfDevs, 1);
  ASSERT_NE(db->keptServices(), nullptr);
  EXPECT_EQ(db->keptServices()->at(0).NumOfDevs, 1);

  // The SID is needed for the address lookups further down.
  ASSERT_FALSE(db->UpdateService("cam", "").second);  // gives it a SID
  // Reading the controllers fills their list again after the writes above.
  ASSERT_FALSE(db->GetControllers().second);
  ASSERT_NE(db->keptControllers(), nullptr);
  RawDb raw(path);
  ASSERT_EQ(raw.exec("UPDATE services SET addr = 'x:1'"), "");
  // The statement touched services alone, yet the controllers are dropped as well: a commit by
  // another connection voids both lists, whichever table it changed.
  EXPECT_EQ(db->keptControllers(), nullptr);
  EXPECT_EQ(db->keptServices(), nullptr);
  EXPECT_EQ(db->GetServices().first.at(0).Addr, "x:1");

  // An address found stays kept until the next commit.
  const std::string sid = db->GetServices().first.at(0).SID;
  ASSERT_FALSE(sid.empty());
  // Reading the service list does not fill the kept addresses, though the list holds them; that
  // takes a GetAddr for this SID.
  EXPECT_EQ(db->keptAddr(sid, base::ChangeQueue::kNoLook), std::nullopt);
  EXPECT_EQ(db->GetAddr(sid).first, "x:1");
  EXPECT_EQ(db->keptAddr(sid, base::ChangeQueue::kNoLook), "x:1");
  EXPECT_EQ(db->keptAddr("other", base::ChangeQueue::kNoLook), std::nullopt);
  ASSERT_EQ(raw.exec("UPDATE services SET addr = 'y:2'"), "");
  // The old "x:1" must not be handed out once the file has changed.
  EXPECT_EQ(db->keptAddr(sid, base::ChangeQueue::kNoLook), std::nullopt);
  EXPECT_EQ(db->GetAddr(sid).first, "y:2");
  ASSERT_EQ(raw.exec("UPDATE services SET deleted_at = '2021-01-02 00:00:00+00:00'"), "");
  EXPECT_TRUE(db->GetAddr(sid).second.is(model::ErrRecordNotFound));
  // A lookup that found no record leaves no address behind.
  EXPECT_EQ(db->keptAddr(sid, base::ChangeQueue::kNoLook), std::nullopt);

  // A file in WAL mode gives no sign of commits: nothing is kept.
  ASSERT_EQ(raw.value("PRAGMA journal_mode = WAL"), "wal");
  EXPECT_EQ(names(*db), std::vector<std::string>{});
  // Null even right after a read, where a list would be kept in the other mode.
  EXPECT_EQ(db->keptControllers(), nullptr);
  ASSERT_EQ(raw.exec("INSERT INTO controllers (created_at, updated_at, cid, cname, `key`) "
                     "VALUES ('2021-01-01 00:00:00+00:00', '2021-01-01 00:00:00+00:00', 'c2', "
                     "'b', 'c2')"),
            "");
  // With nothing kept, the read goes to the store and sees the other connection's insert at once.
  EXPECT_EQ(names(*db), (std::vector<std::string>{"b"}));
  out.finish();
}

}  // namespace
