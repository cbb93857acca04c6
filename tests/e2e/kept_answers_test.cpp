// Listings answered from what the server keeps, against the real binary:
// whatever changed before a request arrived (a commit by another process or
// by the server, the file switched to WAL mode, truncated or replaced, a
// file put into the public folder) is in the answer to the very next one,
// on every connection and so on every I/O thread, also where the server
// cannot watch the public folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

constexpr int kConnections = 8;

std::string addController(std::string_view cname) {
  return "INSERT INTO controllers (created_at, updated_at, cid, cname, `key`) VALUES "
         "('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', " +
         sqlText(std::string(cname) + "-cid") + ", " + sqlText(cname) + ", 'k');";
}

struct Change {
  const char* name;
  std::string path;  // the listing asked for
  // Makes the change in the server's working directory.
  std::function<void(const std::string& dir)> make;
  // What the answer after it shows.
  std::function<void(const Response& before, const Response& after)> check;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

void showsName(const Response&, const Response& after, std::string_view name) {
  EXPECT_EQ(after.status, 200);
  EXPECT_THAT(after.body, HasSubstr("\"" + std::string(name) + "\""));
}

const Change kChanges[] = {
    {"ACommitByTheSqliteShell", "/services",
     [](const std::string& dir) {
       addServiceRow(joinPath(dir, "dump.db"),
                     {.sname = "from-the-shell", .sid = "s1", .addr = ""});
     },
     [](const Response& b, const Response& a) { showsName(b, a, "from-the-shell"); }},
    {"ARemovalByTheSqliteShell", "/controllers",
     [](const std::string& dir) {
       sqlQuery(joinPath(dir, "dump.db"),
                "UPDATE controllers SET deleted_at = '2026-01-02 00:00:00+00:00';");
     },
     [](const Response&, const Response& a) { EXPECT_EQ(a.body, "[]\n"); }},
    {"ACommitByTheServer", "/controllers",
     [](const std::string&) {
       ASSERT_EQ(post("/controllers", R"({"cname":"posted"})").status, 200);
     },
     [](const Response& b, const Response& a) { showsName(b, a, "posted"); }},
    {"WalModeThenACommit", "/services",
     [](const std::string& dir) {
       sqlQuery(joinPath(dir, "dump.db"), "PRAGMA journal_mode = WAL;");
       addServiceRow(joinPath(dir, "dump.db"), {.sname = "in-wal", .sid = "s2", .addr = ""});
     },
     [](const Response& b, const Response& a) { showsName(b, a, "in-wal"); }},
    {"TheFileTruncated", "/services",
     [](const std::string& dir) { fs::resize_file(joinPath(dir, "dump.db"), 0); },
     [](const Response& b, const Response& a) { EXPECT_NE(a.body, b.body); }},
    {"AFileOfThatNameInPublic", "/services",
     [](const std::string& dir) {
       writeFile(joinPath(dir, "public/services"), "a file named services\n");
     },
     [](const Response&, const Response& a) {
       EXPECT_EQ(a.status, 200);
       EXPECT_EQ(a.body, "a file named services\n");
     }},
};

enum class Tree { Watched, WithALink };

void PrintTo(Tree t, std::ostream* os) { *os << (t == Tree::Watched ? "watched" : "with a link"); }

class KeptAnswers : public ::testing::TestWithParam<std::tuple<Change, Tree>> {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.file("public"));
    fs::create_directories(dir_.file("elsewhere"));
    // A link in the tree: the static stage opens every name, looks at no
    // queue, and the listings read the file's stamp for every request.
    if (std::get<1>(GetParam()) == Tree::WithALink) {
      fs::create_directory_symlink(dir_.file("elsewhere"), dir_.file("public/js"));
    }
    server_ = std::make_unique<Server>(ServerOptions{.dir = dir_.path()});
    startExclusively(*server_);
    sqlQuery(dir_.file("dump.db"), addController("present"));
  }

  TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_P(KeptAnswers, TheNextRequestOnEveryConnectionSeesAChangeMadeBeforeIt) {
  const Change& change = std::get<0>(GetParam());
  // Each connection's thread answers twice, the second time from what it kept.
  std::vector<std::unique_ptr<Http>> connections;
  Response before;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<Http>());
    for (int n = 0; n < 2; ++n) {
      Response r = connections.back()->request("GET", change.path);
      ASSERT_EQ(r.status, 200) << r.body;
      if (i > 0 || n > 0) {
        ASSERT_EQ(r.body, before.body);
      }
      before = r;
    }
  }
  change.make(dir_.path());
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    change.check(before, connections[static_cast<std::size_t>(i)]->request("GET", change.path));
  }
  change.check(before, get(change.path));
  ASSERT_TRUE(server_->running());
}

INSTANTIATE_TEST_SUITE_P(Changes, KeptAnswers,
                         ::testing::Combine(::testing::ValuesIn(kChanges),
                                            ::testing::Values(Tree::Watched, Tree::WithALink)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Tree::Watched ? "" : "WithALink");
                         });

// In WAL mode the file's header tells of no commit: nothing is kept, and
// every later commit is seen too.
TEST(KeptAnswersInWalMode, EveryCommitIsSeenByTheNextRequest) {
  TempDir dir;
  fs::create_directories(dir.file("public"));
  Server server(ServerOptions{.dir = dir.path()});
  startExclusively(server);
  sqlQuery(dir.file("dump.db"), "PRAGMA journal_mode = WAL;");
  Http http;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "wal-" + std::to_string(i);
    const std::string sid = "s" + std::to_string(i);
    addServiceRow(dir.file("dump.db"), {.sname = name, .sid = sid, .addr = ""});
    const Response r = http.request("GET", "/services");
    EXPECT_THAT(r.body, HasSubstr("\"" + name + "\""));
    EXPECT_EQ(http.request("GET", "/services").body, r.body);
  }
}

}  // namespace
}  // namespace e2e
