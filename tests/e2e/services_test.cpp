// The /services endpoints against the real binary, with a stand-in docker
// first on PATH and rows put into the store through the sqlite3 tool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/e2e.hpp"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- Rows in the store ----

constexpr std::string_view kStamp = "'2026-01-01 00:00:00+00:00'";

// Inserts the row directly, bypassing the server. The did is built from the id, so id 4 gives
// "did-4"; a test must use each id once, because the devices table has a unique index on did. A
// deleted row gets the stamp in deleted_at, a live one gets an unquoted NULL.
void addDevice(const std::string& db, int id, std::string_view sname, bool deleted = false) {
  std::string did = "did-" + std::to_string(id);
  std::string sql =
      "INSERT INTO devices (id, created_at, updated_at, deleted_at, did, dname,"
      " type, cid, sid, sname) VALUES (" +
      std::to_string(id) + ", " + std::string(kStamp) + ", " + std::string(kStamp) + ", " +
      (deleted ? std::string(kStamp) : "NULL") + ", " + sqlText(did) +
      ", 'lamp', 'light', 'cid-1', '', " + sqlText(sname) + ");";
  sqlQuery(db, sql);
}

// Matches a version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9,
// a or b. It has no anchors and no capture groups, so it can sit inside a larger pattern without
// shifting the group numbers there.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
// The reply to a PUT whose name matches no row: each field at its zero value, with the newline
// that ends the JSON.
const std::string kEmptyService =
    "{\"ID\":0,\"CreatedAt\":\"0001-01-01T00:00:00Z\",\"UpdatedAt\":\"0001-01-01T00:00:00Z\","
    "\"DeletedAt\":null,\"sname\":\"\",\"sid\":\"\",\"ndevs\":0,\"Addr\":\"\"}\n";
const std::string kUpdateService = "{\"Msg\":\"Update Service\"}\n";
const std::string kAddedController = "{\"Msg\":\"Added Controller\"}\n";
// The argument list expected for the check that comes before a launch. With -a docker lists
// stopped containers too, and the format puts the image first and the container name after a
// space.
const std::vector<std::string> kListing = {"container", "ls", "--format", "{{.Image}} {{.Names}}",
                                           "-a"};

// The name stays one element of the list, so comparing with this also proves that docker received
// it as a single argument, even when it holds spaces or is empty.
std::vector<std::string> runOf(std::string name) { return {"container", "run", "-d", name}; }

// Looks at both places where an answer could be: bytes already taken into the stream's buffer no
// longer show up in poll. The zero timeout makes this a look at the present moment, without
// waiting. A connection closed by the server also makes it false, since poll reports that as an
// event.
bool nothingToRead(Http& http) {
  pollfd p{http.stream().socket().fd(), POLLIN, 0};
  return http.stream().buffer().empty() && ::poll(&p, 1, 0) == 0;
}

void expectNoCors(const Response& r) {
  EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(r.headers.has("Access-Control-Allow-Methods"));
}

// One server for the suite with the stand-in docker first on PATH; every
// test starts on an empty store.
class Services : public ::testing::Test {
 protected:
  // The stub has to exist before the server, whose environment takes the stub's path. Googletest
  // treats each fixture derived from this one as a suite of its own, so the pair is built anew for
  // PutRefused, PostListed and the others.
  static void SetUpTestSuite() {
    stub_ = std::make_unique<DockerStub>();
    server_ = std::make_unique<Server>(ServerOptions{.env = {{"PATH", stub_->path()}}});
    startExclusively(*server_);
  }
  static void TearDownTestSuite() {
    server_.reset();
    stub_.reset();
  }

  // The server and stub outlive a single test, so whatever the last test left is undone here. Rows
  // are really deleted, not soft-deleted, which lets every test use ids from 1 again. Both docker
  // answers are set back, since a test may have left a failing one.
  void SetUp() override {
    ASSERT_TRUE(server_->running());
    sqlQuery(db(), "DELETE FROM services; DELETE FROM devices; DELETE FROM controllers;");
    stub_->answer("container ls", "");
    stub_->answer("container run", "0123456789ab\n");
    // Invocations and output pile up over the whole suite. These two marks record where the
    // current test begins, and runs() and stdoutOfTest() return only what comes after them.
    runsBefore_ = stub_->invocations().size();
    stdoutBefore_ = server_->stdoutText().size();
  }

  static std::string db() { return server_->path("dump.db"); }
  // The docker runs made by this test.
  std::vector<std::vector<std::string>> runs() const {
    // Both iterators must come from the same vector, so the invocations are fetched once into a
    // local.
    auto all = stub_->invocations();
    return {all.begin() + static_cast<std::ptrdiff_t>(runsBefore_), all.end()};
  }
  std::string stdoutOfTest() const { return server_->stdoutText().substr(stdoutBefore_); }
  // Returns the raw output of the query, one line per matching row, so callers compare it with the
  // sid plus a newline.
  std::string sidOf(std::string_view sname) const {
    return sqlQuery(db(), "SELECT sid FROM services WHERE sname = " + sqlText(sname) + ";");
  }

  // Open the feed before sending the request whose broadcast is expected, so that the message
  // finds a subscriber. It throws instead of asserting because googletest's ASSERT macros work
  // only in functions that return void.
  static WebSocket noti() {
    auto ws = WebSocket::connect("/noti");
    if (!ws.upgraded()) throw Failure("no /noti feed: " + ws.handshake());
    return ws;
  }
  // Proves that nothing was broadcast before: the next message on the feed
  // is the one a new controller causes.
  static void expectNextIsAddedController(WebSocket& ws) {
    auto r = post("/controllers", R"({"cname":"marker"})");
    // Fatal on purpose: without a new controller there would be no marker message, and the read
    // below would wait for nothing.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ws.readMessage().data, kAddedController);
  }

  static inline std::unique_ptr<DockerStub> stub_;
  static inline std::unique_ptr<Server> server_;
  std::size_t runsBefore_ = 0;
  std::size_t stdoutBefore_ = 0;
};

// ---- GET /services ----

TEST_F(Services, GetOnAnEmptyStoreIsAnEmptyArrayWithTheCorsPair) {
  auto r = get("/services");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, DELETE");
  // The JSON array goes out labelled as plain text, and clients see exactly this type.
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Services, GetCountsTheLiveDevicesOfEachService) {
  // The last number of each row is its id, and the trailing true marks "gone" as soft-deleted. The
  // expected counts come from the devices table: web has devices 1 and 2, so 2; db has device 5,
  // so 1; "x<y>&z" has none, so 0.
  addServiceRow(db(), {"web", "sid-web", "10.0.0.1:80", 1});
  addServiceRow(db(), {"db", "sid-db", "", 2});
  addServiceRow(db(), {"x<y>&z", "", "", 3});
  addServiceRow(db(), {"gone", "sid-gone", "", 4, true});
  addDevice(db(), 1, "web");
  addDevice(db(), 2, "web");
  addDevice(db(), 3, "web", true);  // soft-deleted: not counted
  addDevice(db(), 4, "Web");        // names compare with case
  addDevice(db(), 5, "db");

  auto r = get("/services");
  EXPECT_EQ(r.status, 200);
  // Builds the part that every record shares, from the opening brace up to DeletedAt; the closing
  // brace belongs to the rest passed in.
  auto record = [](int id, std::string_view rest) {
    return R"({"ID":)" + std::to_string(id) +
           R"(,"CreatedAt":"2026-01-01T00:00:00Z","UpdatedAt":"2026-01-01T00:00:00Z",)"
           R"("DeletedAt":null,)" +
           std::string(rest);
  };
  EXPECT_EQ(r.body,
            "[" + record(1, R"("sname":"web","sid":"sid-web","ndevs":2,"Addr":"10.0.0.1:80"})") +
                "," + record(2, R"("sname":"db","sid":"sid-db","ndevs":1,"Addr":""})") + "," +
                record(3, R"("sname":"x\u003cy\u003e\u0026z","sid":"","ndevs":0,"Addr":""})") +
                "]\n");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
}

// ---- PUT /services ----

struct BadPut {
  // Becomes part of the test's name through the generator lambda, so it must be unique within its
  // list and hold only letters, digits or underscores.
  const char* name;
  std::string body;
};

// Googletest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const BadPut& c, std::ostream* os) { *os << c.name; }

class PutRefused : public Services, public ::testing::WithParamInterface<BadPut> {};

TEST_P(PutRefused, Is400EmptyAndBroadcastsNothing) {
  // Most bodies below name this very row, so a half-accepted request would show up as a new sid or
  // address in the query further down.
  addServiceRow(db(), {"web", "sid-old", "10.0.0.1:80", 1});
  auto ws = noti();
  auto r = put("/services", GetParam().body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  expectNoCors(r);
  EXPECT_EQ(sqlQuery(db(), "SELECT sid, addr FROM services;"), "sid-old|10.0.0.1:80\n");
  expectNextIsAddedController(ws);
}

INSTANTIATE_TEST_SUITE_P(
    Services, PutRefused,
    ::testing::Values(BadPut{"NotJson", "name=web&addr=x"}, BadPut{"EmptyBody", ""},
                      BadPut{"AddrIsANumber", R"({"name":"web","addr":8080})"},
                      BadPut{"AddrIsTrue", R"({"name":"web","addr":true})"},
                      BadPut{"NameIsAnObject", R"({"name":{},"addr":"1.2.3.4:5"})"},
                      BadPut{"TopLevelArray", R"([{"name":"web","addr":"1.2.3.4:5"}])"},
                      BadPut{"CutShort", R"({"name":"web","addr":"1.2.3.4)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Services, PutGivesANewSidAndAddressBroadcastsAndTheOldSidNoLongerForwards) {
  TinyService service;
  addServiceRow(db(), {"web", "sid-old", service.addr(), 1});
  // Shows that the old sid does forward, without which the 404 later would prove little. It is
  // also the first of the two requests the service is expected to have seen at the end.
  ASSERT_EQ(get("/services/sid-old/before").body, "GET /before\n");

  auto ws = noti();
  auto r = put("/services", R"({"name":"web","addr":")" + service.addr() + R"("})");
  EXPECT_EQ(r.status, 200);
  expectNoCors(r);
  std::smatch m;
  // Group 1 captures UpdatedAt and group 2 the new sid. The re delimiter is needed because the
  // pattern contains a parenthesis followed by a quote, which would end a plain raw string early.
  // ID and CreatedAt are spelled out, as an update must leave them alone.
  const std::regex shape(
      R"re(\{"ID":1,"CreatedAt":"2026-01-01T00:00:00Z","UpdatedAt":"([^"]+)","DeletedAt":null,)re"
      R"re("sname":"web","sid":"()re" +
      kUuid + R"re()","ndevs":0,"Addr":"127\.0\.0\.1:)re" + std::to_string(service.port()) +
      R"re("\}\n)re");
  ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
  EXPECT_NE(m[1].str(), "2026-01-01T00:00:00Z");
  const std::string sid = m[2].str();
  EXPECT_EQ(sidOf("web"), sid + "\n");
  EXPECT_EQ(ws.readMessage().data, kUpdateService);

  EXPECT_EQ(get("/services/sid-old/after").status, 404);
  auto forwarded = get("/services/" + sid + "/after");
  EXPECT_EQ(forwarded.status, 200);
  EXPECT_EQ(forwarded.body, "GET /after\n");
  // The 404 reached no service.
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/after");
}

TEST_F(Services, PutWithoutAddrKeepsTheAddressAndRenewsTheSidOfEveryRowOfThatName) {
  // Names are not unique in the services table, so one PUT may touch several rows. The db row is
  // there to show that other names are left alone.
  addServiceRow(db(), {"web", "sid-one", "10.0.0.1:80", 1});
  addServiceRow(db(), {"web", "sid-two", "10.0.0.2:80", 2});
  addServiceRow(db(), {"db", "sid-db", "10.0.0.3:80", 3});
  // A missing addr and a null one must act alike. Both passes work on the same rows, so the second
  // starts with the sid the first one made, and "before" is read again each time.
  for (std::string body : {R"({"name":"web"})", R"({"name":"web","addr":null})"}) {
    SCOPED_TRACE(body);
    const std::string before = sqlQuery(db(), "SELECT sid FROM services WHERE id = 1;");
    auto r = put("/services", body);
    EXPECT_EQ(r.status, 200);
    auto rows = sqlRows(db(), "SELECT sname, sid, addr FROM services ORDER BY id;");
    ASSERT_EQ(rows.size(), 3u);
    // A row reads "web|<sid>|<addr>": the sid starts after the 4 characters of "web|" and a UUID
    // is 36 characters long. Both web rows are then expected to carry this one sid.
    const std::string sid = rows[0].substr(4, 36);
    EXPECT_TRUE(std::regex_match(sid, std::regex(kUuid))) << sid;
    EXPECT_NE(sid + "\n", before);
    EXPECT_EQ(rows[0], "web|" + sid + "|10.0.0.1:80");
    EXPECT_EQ(rows[1], "web|" + sid + "|10.0.0.2:80");
    EXPECT_EQ(rows[2], "db|sid-db|10.0.0.3:80");
    // The reply is the row with the lower ID.
    const std::regex reply(R"(\{"ID":1,"CreatedAt":"2026-01-01T00:00:00Z","UpdatedAt":"[^"]+",)"
                           R"("DeletedAt":null,"sname":"web","sid":")" +
                           sid + R"(","ndevs":0,"Addr":"10\.0\.0\.1:80"\}\n)");
    EXPECT_TRUE(std::regex_match(r.body, reply)) << r.body;
  }
}

struct NoMatchPut {
  const char* name;
  std::string body;
};

void PrintTo(const NoMatchPut& c, std::ostream* os) { *os << c.name; }

class PutNoMatch : public Services, public ::testing::WithParamInterface<NoMatchPut> {};

TEST_P(PutNoMatch, AnswersTheEmptyServiceAndStillBroadcasts) {
  addServiceRow(db(), {"web", "sid-web", "10.0.0.1:80", 1});
  auto ws = noti();
  auto r = put("/services", GetParam().body);
  // No match is not an error here: the client gets 200 with the zero-valued record, and feed
  // listeners are told of an update although the stored row is unchanged.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kEmptyService);
  EXPECT_EQ(ws.readMessage().data, kUpdateService);
  EXPECT_EQ(sqlQuery(db(), "SELECT sid, addr FROM services;"), "sid-web|10.0.0.1:80\n");
}

// Both the name's value and the key "name" compare with case, so "WEB" and "Name" each miss the
// web row. A body of null is accepted as JSON and simply carries no name.
INSTANTIATE_TEST_SUITE_P(
    Services, PutNoMatch,
    ::testing::Values(NoMatchPut{"UnknownName", R"({"name":"ghost","addr":"1.2.3.4:5"})"},
                      NoMatchPut{"NameDiffersInCase", R"({"name":"WEB","addr":"1.2.3.4:5"})"},
                      NoMatchPut{"KeyDiffersInCase", R"({"Name":"web","addr":"1.2.3.4:5"})"},
                      NoMatchPut{"BodyIsNull", "null"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- POST /services ----

struct BadPost {
  const char* name;
  std::string body;
  std::string error;
};

void PrintTo(const BadPost& c, std::ostream* os) { *os << c.name; }

class PostRefused : public Services, public ::testing::WithParamInterface<BadPost> {};

TEST_P(PostRefused, EchoesTheReadersErrorAndRunsNoDocker) {
  auto r = post("/services", GetParam().body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, GetParam().error);
  expectNoCors(r);
  // Not even the listing ran, so the body is read and checked before docker is called at all.
  EXPECT_TRUE(runs().empty());
}

// A body with nothing but white space gives "EOF", while one that stops after {"name": has begun a
// value and gives "unexpected EOF". The texts are compared whole and have no newline at the end.
INSTANTIATE_TEST_SUITE_P(
    Services, PostRefused,
    ::testing::Values(BadPost{"EmptyBody", "", "EOF"}, BadPost{"WhiteSpaceOnly", " \n\t", "EOF"},
                      BadPost{"EndsInsideTheValue", R"({"name":)", "unexpected EOF"},
                      BadPost{"Malformed", "{web}",
                              "invalid character 'w' looking for beginning of object key string"},
                      BadPost{"NameIsANumber", R"({"name":5})",
                              "json: cannot unmarshal number into value of type string"},
                      BadPost{"TopLevelString", R"("web")",
                              "json: cannot unmarshal string into value of type string map"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Services, PostWithAnEmptyListingRunsTheImageDetached) {
  auto r = post("/services", R"({"name":"web"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "");
  expectNoCors(r);
  // The order matters: the listing comes first and the launch follows from its result.
  EXPECT_THAT(runs(), ElementsAre(kListing, runOf("web")));
  EXPECT_THAT(stdoutOfTest(), HasSubstr("[container run -d web]\n"));
  // A launch creates no record.
  EXPECT_EQ(get("/services").body, "[]\n");
}

struct Listed {
  const char* name;
  // What the stub prints for "container ls": one container a line, image then name.
  std::string listing;
  std::string image;
  bool launched;
};

void PrintTo(const Listed& c, std::ostream* os) { *os << c.name; }

class PostListed : public Services, public ::testing::WithParamInterface<Listed> {};

TEST_P(PostListed, LaunchesOnlyWhenNoContainerOfThatImageExists) {
  const auto& c = GetParam();
  stub_->answer("container ls", c.listing);
  auto r = post("/services", R"({"name":")" + c.image + R"("})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "");
  const std::string line = "[container run -d " + c.image + "]\n";
  if (c.launched) {
    EXPECT_THAT(runs(), ElementsAre(kListing, runOf(c.image)));
    EXPECT_THAT(stdoutOfTest(), HasSubstr(line));
  } else {
    // When the image is already there, the listing is the only docker call. The check on the
    // output looks for any launch line, not just one for this image.
    EXPECT_THAT(runs(), ElementsAre(kListing));
    EXPECT_THAT(stdoutOfTest(), ::testing::Not(HasSubstr("[container run")));
  }
}

// The text before the space must equal the image exactly. In "db db_1, web:2 w2, web old_web" only
// the last line counts for web. The tagged "web:latest", the capitalised "Web" and the bare line
// "web" do not, so each of those cases launches.
INSTANTIATE_TEST_SUITE_P(
    Services, PostListed,
    ::testing::Values(Listed{"Running", "web festive_bell\n", "web", false},
                      Listed{"StoppedAmongOthers", "db db_1\nweb:2 w2\nweb old_web\n", "web",
                             false},
                      Listed{"TaggedImageIsAnotherName", "web:latest web_1\n", "web", true},
                      Listed{"LineWithoutSpaceIsSkipped", "web\nredis\n", "web", true},
                      Listed{"CaseCounts", "Web web_1\n", "web", true}),
    [](const auto& info) { return std::string(info.param.name); });

class PostEmptyName : public Services, public ::testing::WithParamInterface<BadPut> {};

TEST_P(PostEmptyName, LaunchesTheEmptyNameAndAnswersTheExitStatus) {
  // Replaces the success set in SetUp with no output, exit status 125 and a line on the error
  // stream.
  stub_->answer("container run", "", 125, "docker: invalid reference format.\n");
  auto r = post("/services", GetParam().body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "exit status 125");
  // A missing name is not refused up front. Docker is run with an empty last argument, and its
  // exit status becomes the reply; this is also why the printed line has a space before its
  // closing bracket.
  EXPECT_THAT(runs(), ElementsAre(kListing, runOf("")));
  EXPECT_THAT(stdoutOfTest(), HasSubstr("[container run -d ]\n"));
  // The tool's own error text stays with the tool.
  EXPECT_THAT(server_->stdoutText() + server_->stderrText(),
              ::testing::Not(HasSubstr("invalid reference format")));
}

INSTANTIATE_TEST_SUITE_P(Services, PostEmptyName,
                         ::testing::Values(BadPut{"NoName", R"({"image":"web"})"},
                                           BadPut{"BodyIsNull", "null"},
                                           BadPut{"NameIsNull", R"({"name":null})"},
                                           BadPut{"KeyDiffersInCase", R"({"Name":"web"})"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Services, NamesWithSpacesOrBackslashesReachDockerAsOneArgument) {
  // The left text is as written inside the JSON string, the right one as docker must get it. In
  // the raw literal a\\b has two backslashes, which JSON decodes to one, and the ordinary literal
  // on the right also stands for one.
  for (auto [json, name] : {std::pair{R"(my image)", "my image"}, std::pair{R"(a\\b c)", "a\\b c"},
                            std::pair{R"($(touch x);*)", "$(touch x);*"}}) {
    SCOPED_TRACE(name);
    // Moves the mark on each pass so that runs() holds only this pass's two calls. The mark for
    // stdout can stay, as the three names differ.
    runsBefore_ = stub_->invocations().size();
    auto r = post("/services", std::string(R"({"name":")") + json + R"("})");
    EXPECT_EQ(r.status, 201);
    EXPECT_THAT(runs(), ElementsAre(kListing, runOf(name)));
    EXPECT_THAT(stdoutOfTest(), HasSubstr("[container run -d " + std::string(name) + "]\n"));
  }
  // Had a shell interpreted the third name, its touch would have created this file.
  EXPECT_FALSE(fileExists(server_->path("x")));
}

TEST_F(Services, AFailedListingIsAnsweredAndLoggedAndTheServerGoesOn) {
  stub_->answer("container ls", "", 1, "Cannot connect to the Docker daemon\n");
  const auto errBefore = server_->stderrText().size();
  auto r = post("/services", R"({"name":"web"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "exit status 1");
  EXPECT_THAT(runs(), ElementsAre(kListing));
  EXPECT_THAT(stdoutOfTest(), ::testing::Not(HasSubstr("[container run")));
  // The log is collected apart from the HTTP reply, so the line may arrive after it and has to be
  // waited for.
  ASSERT_TRUE(server_->waitForOutput("exit status 1\n", kTimeout, Server::Output::Stderr));
  const auto err = server_->stderrText().substr(errBefore);
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} exit status 1\n)")))
      << err;
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Docker daemon")));
  EXPECT_TRUE(server_->running());
  EXPECT_EQ(get("/services").status, 200);
}

TEST_F(Services, AHangingDockerHoldsOnlyItsOwnRequest) {
  stub_->hold("container ls");
  // Lets the held docker go even when an ASSERT leaves the test early. On the normal path the
  // release below comes first and this one repeats it.
  struct Release {
    ~Release() { stub_->release("container ls"); }
  } release;
  Http waiting;
  // The length is counted by hand: {"name":"web"} is 14 bytes. Change both together.
  waiting.sendRaw(
      "POST /services HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Length: 14\r\n\r\n"
      R"({"name":"web"})");
  // Once the listing has started, the POST is known to be stuck inside docker; without this wait
  // the requests below might be served before it got there.
  ASSERT_TRUE(stub_->waitForInvocations(runsBefore_ + 1));

  // Served meanwhile, each on a connection of its own and on one more.
  addServiceRow(db(), {"web", "sid-web", "", 1});
  EXPECT_EQ(get("/services").status, 200);
  EXPECT_EQ(put("/services", R"({"name":"web","addr":"10.0.0.1:80"})").status, 200);
  EXPECT_EQ(get("/nothing-here").status, 404);
  Http other;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(other.request("GET", "/controllers").status, 200);

  // Has to come before the release, as the proof that the first request was still open while the
  // others were answered.
  EXPECT_TRUE(nothingToRead(waiting));
  EXPECT_THAT(runs(), ElementsAre(kListing));
  stub_->release("container ls");
  auto r = waiting.readResponse();
  EXPECT_EQ(r.status, 201);
  EXPECT_THAT(runs(), ElementsAre(kListing, runOf("web")));
}

// ---- Without docker on PATH ----

TEST(ServicesWithoutDocker, PostIs400WithTheNotFoundTextAndTheServerGoesOn) {
  TempDir empty;  // the only PATH entry: no docker anywhere
  Server server({.env = {{"PATH", empty.path()}}});
  startExclusively(server);
  const std::string text = R"(exec: "docker": executable file not found in $PATH)";
  // The second round shows that the first failure left nothing behind that changes the answer.
  for (int i = 0; i < 2; ++i) {
    auto r = post("/services", R"({"name":"web"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, text);
  }
  ASSERT_TRUE(server.waitForOutput(text, kTimeout, Server::Output::Stderr));
  const std::regex logLine(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} exec: "docker": )"
                           R"(executable file not found in \$PATH\n)");
  EXPECT_TRUE(std::regex_search(server.stderrText(), logLine)) << server.stderrText();
  EXPECT_THAT(server.stdoutText(), ::testing::Not(HasSubstr("[container run")));
  EXPECT_TRUE(server.running());
  auto next = get("/services");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "[]\n");
}

}  // namespace
}  // namespace e2e
