// Names known missing under the static directory: known only while nothing
// could have made them exist, whatever is made, moved in or replaced.

#include "web/static/absent.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fakes.hpp"
#include "web/static/files.hpp"

namespace web {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary root. public is not created here, because one test needs it to
// be missing at first; the others make it themselves.
class AbsentNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ym-absent-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    pub_ = root_ / "public";
  }
  void TearDown() override { fs::remove_all(root_); }

  static void put(const fs::path& p) { std::ofstream(p) << "x"; }

  // As the static stage does: check, and on a failed open remember.
  static bool missingAfterOpen(AbsentNames& names, const fs::path& dir, const std::string& name) {
    // The check has to come before the look at the disk: c marks the state seen first, and
    // remember needs it to refuse a name when something changed in between.
    const AbsentNames::Check c = names.check(name);
    if (c.missing) return true;
    // Joined as text because name begins with a slash: with the path operator the absolute right
    // side would replace dir.
    if (fs::exists(dir.string() + name)) return false;
    names.remember(name, c);
    // Still false after remembering, as this call did go to the disk; the next check is the one
    // that can answer missing.
    return false;
  }

  fs::path root_;
  fs::path pub_;
};

TEST_F(AbsentNamesTest, AMissingNameIsKnownUntilItIsMade) {
  fs::create_directories(pub_);
  AbsentNames names(pub_.string());
  EXPECT_FALSE(missingAfterOpen(names, pub_, "/controllers"));
  EXPECT_TRUE(names.check("/controllers").missing);
  EXPECT_FALSE(names.check("/services").missing);  // never looked for
  put(pub_ / "controllers");
  EXPECT_FALSE(names.check("/controllers").missing);
}

TEST_F(AbsentNamesTest, WhatIsMadeInANewDirectoryIsSeen) {
  fs::create_directories(pub_);
  AbsentNames names(pub_.string());
  // Here even the parent d is absent, so the name has to be dropped as soon as d appears, before f
  // exists.
  missingAfterOpen(names, pub_, "/d/f");
  ASSERT_TRUE(names.check("/d/f").missing);
  fs::create_directory(pub_ / "d");
  // Found missing again once the new directory is watched, then made.
  EXPECT_FALSE(missingAfterOpen(names, pub_, "/d/f"));
  ASSERT_TRUE(names.check("/d/f").missing);
  put(pub_ / "d" / "f");
  EXPECT_FALSE(names.check("/d/f").missing);
  // Deeper still, made in one go before any check.
  missingAfterOpen(names, pub_, "/d/e/g/h");
  ASSERT_TRUE(names.check("/d/e/g/h").missing);
  fs::create_directories(pub_ / "d" / "e" / "g");
  put(pub_ / "d" / "e" / "g" / "h");
  EXPECT_FALSE(names.check("/d/e/g/h").missing);
}

TEST_F(AbsentNamesTest, ADirectoryMovedInOrReplacedIsSeen) {
  fs::create_directories(pub_ / "old");
  fs::create_directories(root_ / "outside" / "inner");
  put(root_ / "outside" / "inner" / "f");
  AbsentNames names(pub_.string());
  missingAfterOpen(names, pub_, "/moved/inner/f");
  ASSERT_TRUE(names.check("/moved/inner/f").missing);
  // One rename brings in f two levels down without creating it, so the name must be forgotten
  // although only public itself changed.
  fs::rename(root_ / "outside", pub_ / "moved");
  EXPECT_FALSE(names.check("/moved/inner/f").missing);

  missingAfterOpen(names, pub_, "/old/f");
  ASSERT_TRUE(names.check("/old/f").missing);
  fs::remove(pub_ / "old");
  // The path is the same but the directory behind it is new: tracking tied to the removed one
  // would miss the f made below.
  fs::create_directory(pub_ / "old");
  missingAfterOpen(names, pub_, "/old/f");
  put(pub_ / "old" / "f");
  EXPECT_FALSE(names.check("/old/f").missing);
}

TEST_F(AbsentNamesTest, TheDirectoryItselfMayComeLaterOrBeReplaced) {
  // Built before public exists: a name can be remembered all the same, and still be forgotten
  // later.
  AbsentNames names(pub_.string());
  missingAfterOpen(names, pub_, "/index.html");
  ASSERT_TRUE(names.check("/index.html").missing);
  fs::create_directory(pub_);
  missingAfterOpen(names, pub_, "/index.html");
  ASSERT_TRUE(names.check("/index.html").missing);
  put(pub_ / "index.html");
  EXPECT_FALSE(names.check("/index.html").missing);

  missingAfterOpen(names, pub_, "/other");
  ASSERT_TRUE(names.check("/other").missing);
  fs::create_directories(root_ / "next");
  put(root_ / "next" / "other");
  // After the two renames public is another directory that already holds other. Nothing was
  // written inside the one known before, so the swap itself has to be noticed.
  fs::rename(pub_, root_ / "gone");
  fs::rename(root_ / "next", pub_);
  EXPECT_FALSE(names.check("/other").missing);
  missingAfterOpen(names, pub_, "/third");
  ASSERT_TRUE(names.check("/third").missing);
  put(pub_ / "third");
  EXPECT_FALSE(names.check("/third").missing);
}

TEST_F(AbsentNamesTest, ATreeWithLinksIsAlwaysOpened) {
  fs::create_directories(pub_);
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", pub_ / "js");
  AbsentNames names(pub_.string());
  // The name is handed to remember, yet check must not report it: a file made in elsewhere would
  // not be a change inside public.
  missingAfterOpen(names, pub_, "/js/app.js");
  EXPECT_FALSE(names.check("/js/app.js").missing);

  // A link made later switches the knowing off as well.
  fs::remove(pub_ / "js");
  AbsentNames later(pub_.string());
  missingAfterOpen(later, pub_, "/js/app.js");
  ASSERT_TRUE(later.check("/js/app.js").missing);
  fs::create_directory_symlink(root_ / "elsewhere", pub_ / "js");
  put(root_ / "elsewhere" / "app.js");
  EXPECT_FALSE(later.check("/js/app.js").missing);
  put(root_ / "elsewhere" / "b.js");
  missingAfterOpen(later, pub_, "/js/c.js");
  EXPECT_FALSE(later.check("/js/c.js").missing);
}

TEST_F(AbsentNamesTest, AChangeBetweenCheckAndRememberKeepsNothing) {
  fs::create_directories(pub_);
  AbsentNames names(pub_.string());
  const AbsentNames::Check c = names.check("/x");
  put(pub_ / "y");
  names.check("/z");  // takes the change in
  // Nothing named x was ever made, but c is older than the change made by y, so remember has to
  // refuse it. The refusal rests on c, since the check of /z has already dealt with the change.
  names.remember("/x", c);
  EXPECT_FALSE(names.check("/x").missing);
}

TEST_F(AbsentNamesTest, EachThreadKnowsOnlyWhatItFoundItself) {
  fs::create_directories(pub_);
  AbsentNames names(pub_.string());
  missingAfterOpen(names, pub_, "/x");
  ASSERT_TRUE(names.check("/x").missing);
  // Starts as true so that the test fails if the thread does not write it; join orders that write
  // before the read below.
  bool elsewhere = true;
  std::thread([&] { elsewhere = names.check("/x").missing; }).join();
  EXPECT_FALSE(elsewhere);
}

// Through the static stage: a file put in after its name was asked for is
// served from the next request on.
TEST_F(AbsentNamesTest, TheStaticStageServesAFileMadeAfterAMiss) {
  fs::create_directories(pub_);
  // One instance serves all three requests, so what the first miss taught it is still there for
  // the later ones.
  StaticFiles files(pub_.string());
  const auto get = [&](bool& nextCalled) {
    testing::FakeRequest request("GET", "/devices");
    testing::FakeResponse response;
    nextCalled = false;
    Next next = [&]() -> boost::asio::awaitable<void> {
      nextCalled = true;
      co_return;
    };
    testing::runTask(files.serve(request, response, next));
    return response.body;
  };
  bool nextCalled = false;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(get(nextCalled), "");
    EXPECT_TRUE(nextCalled);
  }
  std::ofstream(pub_ / "devices") << "plain device list\n";
  EXPECT_EQ(get(nextCalled), "plain device list\n");
  EXPECT_FALSE(nextCalled);
}

}  // namespace
}  // namespace web
