#include "containermgmt/manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Calls = std::vector<std::vector<std::string>>;

const std::vector<std::string> kListArgs = {"container", "ls", "--format", "{{.Image}} {{.Names}}",
                                            "-a"};

std::vector<std::string> runArgs(const std::string& name) {
  return {"container", "run", "-d", name};
}

void writeFile(const fs::path& path, const std::string& content, bool executable = false) {
  std::ofstream(path, std::ios::binary) << content;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in `docker` in a temporary directory first on PATH. It records each
// call (arguments separated by \x1f, one call per line), writes noise on its
// standard error, prints the listing file for "ls" and an identifier for
// "run", then ends as the test says.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ym-docker-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
    install("", "exit 0", "exit 0");
  }

  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void install(const std::string& listing, const std::string& listEnd, const std::string& runEnd,
               const std::string& extraNoise = "") {
    writeFile(dir_ / "listing", listing);
    std::string d = dir_.string();
    writeFile(dir_ / "docker",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" +
                  d +
                  "/calls'\n"
                  "printf '\\n' >> '" +
                  d +
                  "/calls'\n"
                  "echo 'tool-noise-on-stderr' >&2\n" +
                  extraNoise +
                  "if [ \"$2\" = ls ]; then\n"
                  "  cat '" +
                  d +
                  "/listing'\n"
                  "  " +
                  listEnd +
                  "\n"
                  "else\n"
                  "  echo 0123456789abcdef\n"
                  "  " +
                  runEnd +
                  "\n"
                  "fi\n",
              true);
  }

  Calls calls() const {
    Calls out;
    std::string text = readFile(dir_ / "calls");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      std::vector<std::string> args;
      std::size_t p = 0;
      for (std::size_t sep = line.find('\x1f'); sep != std::string::npos;
           sep = line.find('\x1f', p)) {
        args.push_back(line.substr(p, sep - p));
        p = sep + 1;
      }
      out.push_back(args);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  fs::path dir_;
  std::string savedPath_;
};

struct Captured {
  base::Error error;
  std::string out;
  std::string err;
};

Captured createCaptured(const std::string& name) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Captured c;
  c.error = containermgmt::CreateContainer(name);
  c.err = ::testing::internal::GetCapturedStderr();
  c.out = ::testing::internal::GetCapturedStdout();
  return c;
}

TEST_F(Launcher, EmptyListingLaunchesAndPrintsTheArguments) {
  Captured c = createCaptured("web");
  EXPECT_FALSE(c.error) << c.error.text();
  EXPECT_EQ(c.out, "[container run -d web]\n");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(calls(), (Calls{kListArgs, runArgs("web")}));
}

TEST_F(Launcher, StoppedContainerOfTheSameImageCounts) {
  install("nginx:1.25 web_1\nweb elegant_turing\n", "exit 0", "exit 0");
  Captured c = createCaptured("web");
  EXPECT_FALSE(c.error) << c.error.text();
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(calls(), (Calls{kListArgs}));
}

TEST_F(Launcher, ListingLinesAreComparedByTheirFirstFieldAsText) {
  struct Case {
    const char* listing;
    const char* name;
    bool exists;
  };
  const Case cases[] = {
      {"", "web", false},
      {"web:1.0 c1\n", "web", false},  // a tag makes another text
      {"web c1\n", "web:1.0", false},  // and the other way round
      {"web:1.0 c1\n", "web:1.0", true},
      {"web\n", "web", false},  // no space: no second field
      {"web", "web", false},
      {"Web c1\n", "web", false},     // case counts
      {"x c1\nweb c2", "web", true},  // last line without a line feed
      {" web c1\n", "web", false},    // a leading space makes an empty first field
      {"web  c1\n", "web", true},     // two spaces: fields "web", "", "c1"
      {"web \n", "web", true},        // an empty second field is a field
      {"x web\n", "web", false},      // the second field is not looked at
      {"web c1\r\n", "web", true},    // nothing is trimmed, but only the first field counts
      {"web\r c1\n", "web", false},
      {" c1\n", "", true},  // an empty first field equals an empty name
      {"web c1\n", "", false},
      {"my image c1\n", "my image", false},  // the first field ends at the first space
  };
  for (const Case& c : cases) {
    install(c.listing, "exit 0", "exit 0");
    auto [exists, error] = containermgmt::IsExist(c.name);
    EXPECT_FALSE(error) << error.text();
    EXPECT_EQ(exists, c.exists) << "listing \"" << c.listing << "\", name \"" << c.name << "\"";
  }
}

// The listing is read a line at a time and never held whole: of a line of
// more than a MiB only its start counts, and the lines after it still do.
TEST_F(Launcher, LinesLongerThanAMiBAreToldByTheirStart) {
  const std::string longField(3 << 20, 'x');
  const struct {
    std::string listing;
    bool exists;
  } cases[] = {
      {longField + " c1\nweb c2\n", true},
      {"web " + longField + "\n", true},
      {longField + "web c1\n", false},
      {"x " + longField + "\nweb c9", true},
  };
  for (const auto& c : cases) {
    install(c.listing, "exit 0", "exit 0");
    auto [exists, error] = containermgmt::IsExist("web");
    EXPECT_FALSE(error) << error.text();
    EXPECT_EQ(exists, c.exists) << c.listing.substr(0, 8) << "... (" << c.listing.size() << ")";
  }
}

TEST_F(Launcher, NamesReachTheToolAsOneArgumentUnchanged) {
  for (std::string name : {"my image", "back\\slash\\n", "$(touch injected)", "a;b|c&d", "*"}) {
    fs::remove(dir_ / "calls");
    Captured c = createCaptured(name);
    EXPECT_FALSE(c.error) << c.error.text();
    EXPECT_EQ(c.out, "[container run -d " + name + "]\n");
    EXPECT_EQ(calls(), (Calls{kListArgs, runArgs(name)}));
  }
  EXPECT_FALSE(fs::exists("injected"));
  EXPECT_FALSE(fs::exists(dir_ / "injected"));
}

TEST_F(Launcher, EmptyNameIsAnEmptyFourthArgument) {
  install("web c1\n", "exit 0", "echo 'invalid reference format' >&2; exit 125");
  Captured c = createCaptured("");
  EXPECT_EQ(c.error.text(), "exit status 125");
  EXPECT_EQ(c.out, "[container run -d ]\n");
  EXPECT_EQ(calls(), (Calls{kListArgs, runArgs("")}));
}

TEST_F(Launcher, FailedLaunchReturnsTheRunError) {
  struct Case {
    const char* runEnd;
    const char* text;
  };
  const Case cases[] = {
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -HUP $$", "signal: hangup"},
      // Where the system writes a core, the text stays the signal's name.
      {"ulimit -c unlimited 2>/dev/null; cd \"$(dirname \"$0\")\"; kill -QUIT $$", "signal: quit"},
  };
  for (const Case& k : cases) {
    install("", "exit 0", k.runEnd);
    Captured c = createCaptured("web");
    EXPECT_EQ(c.error.text(), k.text) << k.runEnd;
    EXPECT_TRUE(c.error) << k.runEnd;
    EXPECT_EQ(c.out, "[container run -d web]\n");
    EXPECT_EQ(c.err, "") << "nothing of the tool, and no log line, on standard error";
  }
}

TEST_F(Launcher, FailedListingIsLoggedAndReturnedWithoutALaunch) {
  install("web c1\n", "exit 1", "exit 0");
  Captured c = createCaptured("web");
  EXPECT_EQ(c.error.text(), "exit status 1");
  EXPECT_EQ(c.out, "");
  EXPECT_TRUE(
      std::regex_match(c.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d exit status 1\n)")))
      << c.err;
  EXPECT_EQ(calls(), (Calls{kListArgs}));
}

TEST_F(Launcher, MissingToolIsReportedAndLogged) {
  fs::path empty = dir_ / "empty";
  fs::create_directory(empty);
  fs::create_directory(empty / "docker");  // a directory of that name does not count
  setenv("PATH", empty.c_str(), 1);

  Captured c = createCaptured("web");
  const std::string text = "exec: \"docker\": executable file not found in $PATH";
  EXPECT_EQ(c.error.text(), text);
  EXPECT_EQ(c.out, "");
  EXPECT_TRUE(std::regex_match(
      c.err,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d exec: "docker": executable file not found in \$PATH\n)")))
      << c.err;

  auto [exists, error] = containermgmt::IsExist("web");
  EXPECT_FALSE(exists);
  EXPECT_EQ(error.text(), text);
}

TEST_F(Launcher, LookupTakesTheFirstExecutableRegularFile) {
  fs::path first = dir_ / "first";
  fs::path second = dir_ / "second";
  fs::create_directory(first);
  fs::create_directory(second);
  writeFile(first / "docker", "#!/bin/sh\nexit 9\n");  // not executable
  fs::create_directory(second / "docker");
  setenv("PATH",
         (first.string() + ":" + second.string() + ":" + dir_.string() + ":/usr/bin:/bin").c_str(),
         1);
  install("web c1\n", "exit 0", "exit 0");
  auto [exists, error] = containermgmt::IsExist("web");
  EXPECT_FALSE(error) << error.text();
  EXPECT_TRUE(exists);
}

TEST_F(Launcher, EmptyPathEntryIsTheWorkingDirectory) {
  install("web c1\n", "exit 0", "exit 0");
  fs::path saved = fs::current_path();
  fs::current_path(dir_);
  setenv("PATH", "/nonexistent-ym::/usr/bin:/bin", 1);
  auto [exists, error] = containermgmt::IsExist("web");
  fs::current_path(saved);
  EXPECT_FALSE(error) << error.text();
  EXPECT_TRUE(exists);
}

TEST_F(Launcher, ToolThatCannotStartGivesTheSystemText) {
  writeFile(dir_ / "docker", "\x01\x02 not a program\n", true);
  Captured c = createCaptured("web");
  EXPECT_EQ(c.error.text(),
            "fork/exec " + (dir_ / "docker").string() + ": " + std::strerror(ENOEXEC));
}

// The server's sockets are not close-on-exec (Asio opens them without the
// flag); the tool must get none of them, or a tool that lingers would hold
// connections open that the server has closed. Only its standard streams.
TEST_F(Launcher, ToolInheritsOnlyItsStandardStreams) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::dup2(p[0], 200), 200);
  install("", "exit 0", "exit 0",
          "if [ -e /proc/$$/fd/200 ]; then echo inherited > '" + dir_.string() + "/leak'; fi\n");
  Captured c = createCaptured("web");
  ::close(200);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(c.error) << c.error.text();
  EXPECT_EQ(calls(), (Calls{kListArgs, runArgs("web")}));
  EXPECT_FALSE(fs::exists(dir_ / "leak"));
}

TEST_F(Launcher, ChattyToolDoesNotStallAndItsStderrIsDropped) {
  // 2 MiB on standard error before a large listing whose match comes last:
  // both pipes must be drained at once.
  std::string listing;
  for (int i = 0; i < 20000; ++i)
    listing += "image" + std::to_string(i) + " name" + std::to_string(i) + "\n";
  listing += "web last\n";
  install(listing, "exit 0", "exit 0", "head -c 2097152 /dev/zero | tr '\\000' 'e' >&2\n");
  ::testing::internal::CaptureStderr();
  auto [exists, error] = containermgmt::IsExist("web");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(error) << error.text();
  EXPECT_TRUE(exists);
  EXPECT_EQ(err, "");
}

// A process the tool leaves behind may hold its output open for long after
// the tool has exited: the run ends with the tool, with what it wrote.
TEST_F(Launcher, RunEndsWithTheToolNotWithWhatItLeftBehind) {
  const fs::path ended = dir_ / "ended";
  const std::string linger = "(sleep 5; : > '" + ended.string() + "') &\necho $! > '" +
                             (dir_ / "lingering").string() + "'\n";
  install("web c1\n", "exit 0", "exit 0", linger);
  Captured c = createCaptured("web");
  EXPECT_FALSE(c.error) << c.error.text();
  EXPECT_EQ(c.out, "") << "the listing, read after the tool's end, has the image";
  EXPECT_FALSE(fs::exists(ended)) << "the run waited for the process left behind";
  ::kill(std::stoi(readFile(dir_ / "lingering")), SIGKILL);
}

// An argument ends at its first NUL, so such a name cannot reach the tool as
// it was given: the launch fails as one that cannot start, and runs nothing.
TEST_F(Launcher, NameWithANulIsNotLaunched) {
  Captured c = createCaptured(std::string("alpine\0--privileged", 20));
  EXPECT_EQ(c.error.text(),
            "fork/exec " + (dir_ / "docker").string() + ": " + std::strerror(EINVAL));
  EXPECT_EQ(calls(), (Calls{kListArgs}));
}

}  // namespace
