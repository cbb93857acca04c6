// Forwarding of /services/<SID>/... to a service on loopback, against the
// real binary. Services are put into the store through the sqlite3 tool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/e2e.hpp"
#include "support/service_suite.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Rows in the store ----

constexpr std::string_view kSid = "3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b";

// The rest is appended as it stands, with no slash or escaping added, so a caller can also build
// odd targets: at("?x=1") puts the query directly after the SID.
std::string at(std::string_view rest) {
  return "/services/" + std::string(kSid) + std::string(rest);
}

// A port on loopback that refuses connections: bound once, then released.
std::uint16_t refusingPort() {
  Listener listener;
  return listener.port();
}

// Names are lowercased and sorted so that a test can compare the whole list whatever the order or
// letter case on the wire. Duplicates are kept, so a header sent twice fails an ElementsAre match.
std::vector<std::string> headerNames(const ServiceRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers.lines()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A whole line of the text: the date and time of a log line, then `message`.
bool hasLogLine(const std::string& text, const std::string& message) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::string needle = message + "\n";
  // Each occurrence is tried, because the same text may also be the tail of a longer line. An
  // occurrence counts only if what stands between the previous newline and the message is exactly
  // one stamp, with nothing before or after it.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    // The search for the line start begins one character before the match. For a match at position
    // 0, at - 1 would wrap round to npos and search the whole text, so it is pinned to 0; the
    // prefix is then empty and fails the stamp.
    auto start = text.rfind('\n', at == 0 ? 0 : at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    if (std::regex_match(text.substr(start, at - start), stamp)) return true;
  }
  return false;
}

// One server for the suite; every test starts with only its own service.
class Forwarding : public ServiceSuite {
 protected:
  // Binds the suite's helper to kSid, the identifier that at() builds its targets from, so a test
  // passes only the address. The qualified call is needed because this function hides the base's
  // name.
  static void serve(const std::string& addr) { ServiceSuite::serve(kSid, addr); }
};

// ---- Cutting the raw target ----

struct Cut {
  const char* name;
  std::string target;                  // sent to the server
  std::optional<std::string> reached;  // what the service sees; nullopt: 404 and nothing sent
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of Cut.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the fixture already has.
class Cuts : public Forwarding, public ::testing::WithParamInterface<Cut> {};

TEST_P(Cuts, ReachTheServiceByteForByte) {
  const auto& c = GetParam();
  TinyService service;
  // The row for kSid exists in the 404 cases too, so their 404 comes from how the target is cut
  // and looked up and not from an empty store.
  serve(service.addr());
  auto r = get(c.target);
  if (!c.reached) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(service.requests().empty());
    return;
  }
  EXPECT_EQ(r.status, 200);
  // The default TinyService answers with the method, the target and a newline, followed by the
  // request body. The target is therefore checked twice: as echoed to the caller and as recorded
  // by the service.
  EXPECT_EQ(r.body, "GET " + *c.reached + "\n");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, *c.reached);
  EXPECT_EQ(seen[0].method, "GET");
}

// A bare SID reaches the service as "/", and everything from the first slash after the SID goes on
// unchanged, escapes and a lone "?" included. Without that slash a query counts as part of the
// identifier, which then matches no row. In SidEscaped, %2D would decode to the hyphen of kSid, so
// its 404 shows that the identifier is compared undecoded.
INSTANTIATE_TEST_SUITE_P(
    Forwarding, Cuts,
    ::testing::Values(
        Cut{"SidAlone", at(""), "/"}, Cut{"SidAndSlash", at("/"), "/"},
        Cut{"PathAndQuery", at("/a/b?x=1&y=%2F"), "/a/b?x=1&y=%2F"},
        Cut{"EscapesUndecoded", at("/caf%C3%A9/a%2Fb%20c?q=%41%26"),
            "/caf%C3%A9/a%2Fb%20c?q=%41%26"},
        Cut{"EmptyQuery", at("/p?"), "/p?"}, Cut{"QueryRightAfterSid", at("?x=1"), std::nullopt},
        Cut{"QueryWithSlashRightAfterSid", at("?x=/1"), std::nullopt},
        Cut{"SidEscaped", "/services/3f2b8c1e%2D5d4a-4e6f-9a7b-0c1d2e3f4a5b/", std::nullopt},
        Cut{"MultiByteIdentifier", "/services/\xc3\xa9/x", std::nullopt},
        Cut{"EmptyIdentifier", "/services/", std::nullopt},
        Cut{"UnknownSid", "/services/00000000-0000-4000-8000-000000000000/", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Forwarding, EveryMethodIsForwardedAsItCame) {
  TinyService service;
  serve(service.addr());
  Http http;
  // MKCOL comes from WebDAV and not from the core HTTP methods, so it shows that methods are
  // passed on without a fixed list. The loop variable is a std::string so that method + " /m\n"
  // concatenates.
  for (std::string method : {"GET", "DELETE", "PATCH", "OPTIONS", "PUT", "POST", "MKCOL"}) {
    SCOPED_TRACE(method);
    auto r = http.request(method, at("/m"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, method + " /m\n");
  }
}

// ---- The outgoing request ----

TEST_F(Forwarding, ABodyGoesChunkedWithNoneOfTheCallersHeaders) {
  TinyService service;
  serve(service.addr());
  const std::string body = R"({"temp":21.5,"unit":"C"})";
  auto r = post(at("/in?x=1"), body,
                {{"Content-Type", "application/json"},
                 {"Cookie", "session=1"},
                 {"Authorization", "Bearer t"},
                 {"X-Forwarded-For", "10.9.8.7"},
                 {"User-Agent", "caller/1.0"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /in?x=1\n" + body);
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].chunked);
  EXPECT_EQ(seen[0].body, body);
  // ElementsAre demands the complete list, so a Content-Type, Cookie or Content-Length that
  // slipped through would fail here even though no line names it.
  EXPECT_THAT(headerNames(seen[0]),
              ::testing::ElementsAre("accept-encoding", "host", "transfer-encoding", "user-agent"));
  EXPECT_EQ(seen[0].header("Host"), service.addr());
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[0].header("Transfer-Encoding"), "chunked");
  // The exact agent string is left open: it only has to be present and not be the caller's.
  EXPECT_NE(seen[0].header("User-Agent"), "");
  EXPECT_NE(seen[0].header("User-Agent"), "caller/1.0");
}

TEST_F(Forwarding, AChunkedBodyIsPassedOnAsWell) {
  TinyService service;
  serve(service.addr());
  Http http;
  auto r = http.requestChunked("PUT", at("/up"), {}, {"first,", "second,", "third"});
  EXPECT_EQ(r.status, 200);
  // Only the joined text is compared. Where the pieces were split on the way to the service is not
  // part of the expectation.
  EXPECT_EQ(r.body, "PUT /up\nfirst,second,third");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].chunked);
}

// A body that fails before its first piece could go out ends the exchange
// at once: the service, which never got the request, is not waited for.
TEST_F(Forwarding, ABodyBadFromItsFirstChunkIsAnsweredAtOnce) {
  TinyService service;
  serve(service.addr());
  // "zz" and "-3" have no hex digit at the start, so no size can be read at all. "3 " and "0x3"
  // begin with a valid size, 3 and 0, and fail on the character after it, which is why they get
  // the other reason.
  const struct {
    std::string size;
    std::string reason;
  } cases[] = {
      {"zz", "bad chunk"},
      {"-3", "bad chunk"},
      {"3 ", "bad chunk extension"},
      {"0x3", "bad chunk extension"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh connection: after broken chunk framing there is no known place where
    // a next request could begin.
    Http http;
    http.sendRaw("POST " + at("/a") + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 c.size + "\r\nabc\r\n0\r\n\r\n");
    const auto r = http.readResponse();
    EXPECT_EQ(r.status, 400) << c.size;
    EXPECT_EQ(r.body,
              "Post \"http://" + service.addr() + "/a\": malformed request body: " + c.reason)
        << c.size;
  }
}

// A service that sends its body a piece at a time: the caller gets each
// piece as it comes, not once 32 KiB have piled up or the body has ended.
TEST_F(Forwarding, AnAnswerIsPassedOnAsItArrives) {
  Listener listener;
  // The promise sets the order: the service sends "second" only after the test has finished
  // waiting for "first". A server that holds the first piece back therefore cannot be rescued by
  // the rest of the body arriving.
  std::promise<void> firstRead;
  std::future<void> firstReadSeen = firstRead.get_future();
  // The jthread joins when it is destroyed. It uses the listener and the future by reference, so
  // both are declared before it and outlive it.
  std::jthread service([&] {
    Socket socket = listener.accept(kTimeout);
    if (!socket.isOpen()) return;
    try {
      Stream stream(std::move(socket));
      stream.readUntil("\r\n\r\n", Deadline(kTimeout));
      stream.socket().sendAll(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
      // The wait is bounded so that the thread ends, and can be joined, even if the test never
      // gets to set the promise.
      firstReadSeen.wait_for(kTimeout);
      stream.socket().sendAll("6\r\nsecond\r\n0\r\n\r\n");
    } catch (const Failure&) {
    }
  });
  serve("127.0.0.1:" + std::to_string(listener.port()));
  Http http;
  http.sendRaw("GET " + at("/stream") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string seen;
  try {
    // This limit has to stay shorter than the service's kTimeout wait. Otherwise the service would
    // go on by itself and "first" could arrive together with the rest. The failure is swallowed so
    // that the promise is still set and the expectation below reports the problem.
    seen = http.stream().readUntil("first", Deadline(3s));
  } catch (const Failure&) {
  }
  firstRead.set_value();
  EXPECT_THAT(seen, HasSubstr("first")) << "the first piece waited for the rest";
  EXPECT_THAT(http.stream().readUntil("0\r\n\r\n", Deadline(kTimeout)), HasSubstr("second"));
}

TEST_F(Forwarding, WithoutABodyOnlyHostUserAgentAndAcceptEncodingAreSent) {
  TinyService service;
  serve(service.addr());
  Http http;
  EXPECT_EQ(http.request("GET", at("/g"), {{"Accept", "text/html"}, {"X-Trace", "1"}}).status, 200);
  auto head = http.request("HEAD", at("/h"));
  EXPECT_EQ(head.status, 200);
  // The length a GET would bring, as the service gave it ("HEAD /h\n").
  EXPECT_EQ(head.header("Content-Length"), "8");
  // The connection is still in step: nothing of a body followed the HEAD answer.
  EXPECT_EQ(http.request("GET", at("/after")).body, "GET /after\n");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(headerNames(seen[0]),
              ::testing::ElementsAre("accept-encoding", "host", "user-agent"));
  EXPECT_FALSE(seen[0].chunked);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "HEAD");
  // Unlike the GET, the HEAD goes out without Accept-Encoding, so the service is not invited to
  // state the length of a gzip form.
  EXPECT_THAT(headerNames(seen[1]), ::testing::ElementsAre("host", "user-agent"));
}

// ---- The answer ----

// A service that gives no length for HEAD: the answer names none either,
// rather than an empty body.
TEST_F(Forwarding, AHeadWithoutALengthNamesNone) {
  // The target picks the framing: "/chunked" gives no length and any other target gives one. That
  // lets the last line show that a length of 10 is passed on when the service names it.
  TinyService service([](const ServiceRequest& r) {
    return ServiceReply{.body = "ten bytes!", .chunked = r.target == "/chunked"};
  });
  serve(service.addr());
  Http http;
  auto head = http.request("HEAD", at("/chunked"));
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.headers.has("Content-Length"));
  EXPECT_FALSE(head.headers.has("Transfer-Encoding"));
  // A GET on the same connection after the HEAD shows that the body does arrive when it is asked
  // for and that the responses are still in step.
  EXPECT_EQ(http.request("GET", at("/chunked")).body, "ten bytes!");
  EXPECT_EQ(http.request("HEAD", at("/sized")).header("Content-Length"), "10");
}

TEST_F(Forwarding, AnyStatusOfTheServiceIs200WithItsBodyAndNoneOfItsHeaders) {
  for (int status : {404, 500, 201, 503}) {
    SCOPED_TRACE(status);
    // Every round has a new service on a new port. Emptying the table first leaves the row added
    // below as the only one for kSid.
    sqlQuery(db(), "DELETE FROM services;");
    TinyService service([status](const ServiceRequest&) {
      return ServiceReply{.status = status,
                          .headers = {{"Content-Type", "application/json"},
                                      {"Set-Cookie", "a=b"},
                                      {"X-From-Service", "yes"},
                                      {"Cache-Control", "no-store"}},
                          .body = "service says " + std::to_string(status)};
    });
    serve(service.addr());
    auto r = get(at("/s"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "service says " + std::to_string(status));
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
    EXPECT_FALSE(r.headers.has("X-From-Service"));
    EXPECT_FALSE(r.headers.has("Cache-Control"));
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
    // The service said application/json. The caller gets the server's own type, whatever the
    // service declares.
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(Forwarding, AGzipAnswerIsDecoded) {
  std::string text;
  // The text is 208,890 bytes: 20,000 lines of "line " and a newline make 120,000, and the digits
  // add 88,890. That is well above 32 KiB, so the decoded answer cannot fit into one piece of that
  // size.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    sqlQuery(db(), "DELETE FROM services;");
    TinyService service([&](const ServiceRequest&) {
      return ServiceReply{.body = text, .gzip = true, .chunked = chunked};
    });
    serve(service.addr());
    auto r = get(at("/z"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), text.size());
    // Compared through EXPECT_TRUE so that a mismatch does not print both 200 KB texts. The size
    // check above gives the readable hint.
    EXPECT_TRUE(r.body == text);
    EXPECT_FALSE(r.headers.has("Content-Encoding"));
  }
}

// ---- Redirects ----

// "/hop/<status>/<n>": n more redirects of that status, then the request as
// it arrived at the end.
ServiceReply hops(const ServiceRequest& r) {
  // A target of "/hop/302/2" is redirected to "/hop/302/1" and then to "/hop/302/0", where the
  // count is no longer above 0 and the echo is sent: "end GET /hop/302/0 []". The Location has no
  // host, so it has to be resolved against the service's own address.
  static const std::regex hop(R"(/hop/(\d+)/(\d+))");
  std::smatch m;
  if (std::regex_match(r.target, m, hop) && std::stoi(m[2]) > 0) {
    auto reply = ServiceReply::redirect(
        std::stoi(m[1]), "/hop/" + m[1].str() + "/" + std::to_string(std::stoi(m[2]) - 1));
    // This text reaches the caller only when the redirect is not followed, which is how the table
    // tells the two outcomes apart.
    reply.body = "moving on";
    return reply;
  }
  return ServiceReply{.body = "end " + r.method + " " + r.target + " [" + r.body + "]"};
}

// The answer is the body the caller finally sees, and requests counts what the service received. A
// chain of n followed redirects makes n + 1 requests; a redirect that is not followed leaves it at
// 1.
struct Hop {
  const char* name;
  std::string method;
  std::string start;
  std::string body;
  std::string answer;
  std::size_t requests;
};

void PrintTo(const Hop& c, std::ostream* os) { *os << c.name; }

class Redirects : public Forwarding, public ::testing::WithParamInterface<Hop> {};

TEST_P(Redirects, AreFollowedByTheirRules) {
  const auto& c = GetParam();
  TinyService service(hops);
  serve(service.addr());
  auto r = fetch(c.method, at(c.start), {}, c.body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, c.answer);
  EXPECT_EQ(service.requests().size(), c.requests);
}

// After 301 and 303 the POST and PUT arrive as a GET, and the empty brackets show that the body
// was dropped. 307 and 308 keep the method, but with a body they are not followed: the redirect's
// own body becomes the answer, with status 200. Nine redirects make ten requests, the most that
// are allowed.
INSTANTIATE_TEST_SUITE_P(
    Forwarding, Redirects,
    ::testing::Values(
        Hop{"Found302Chain", "GET", "/hop/302/5", "", "end GET /hop/302/0 []", 6},
        Hop{"NineRedirectsAreAllowed", "GET", "/hop/302/9", "", "end GET /hop/302/0 []", 10},
        Hop{"MovedPostBecomesGet", "POST", "/hop/301/1", "data", "end GET /hop/301/0 []", 2},
        Hop{"SeeOtherPutBecomesGet", "PUT", "/hop/303/2", "data", "end GET /hop/303/0 []", 3},
        Hop{"TemporaryKeepsTheMethod", "DELETE", "/hop/307/2", "", "end DELETE /hop/307/0 []", 3},
        Hop{"PermanentKeepsTheMethod", "GET", "/hop/308/1", "", "end GET /hop/308/0 []", 2},
        Hop{"TemporaryWithABodyIsTheAnswer", "POST", "/hop/307/1", "data", "moving on", 1},
        Hop{"PermanentWithABodyIsTheAnswer", "PUT", "/hop/308/1", "data", "moving on", 1},
        Hop{"OtherRedirectStatusIsNotFollowed", "GET", "/hop/300/1", "", "moving on", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Forwarding, TheEleventhRequestInARowIsNotMade) {
  std::string addr;
  // The address is captured by reference because it is known only once the service exists. It must
  // be filled in before the first request, and it is declared first so that it outlives the
  // service.
  TinyService service([&addr](const ServiceRequest& r) {
    auto n = std::stoi(r.target.substr(std::strlen("/loop/")));
    return ServiceReply::redirect(302, "http://" + addr + "/loop/" + std::to_string(n + 1));
  });
  addr = service.addr();
  serve(addr);
  auto r = get(at("/loop/0"));
  EXPECT_EQ(r.status, 400);
  // The targets /loop/0 to /loop/9 are the ten requests made. The last answer points to /loop/10,
  // so the error names that URL although it was never requested.
  EXPECT_EQ(r.body, "Get \"http://" + addr + "/loop/10\": stopped after 10 redirects");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen.back().target, "/loop/9");
}

// ---- Failures ----

TEST_F(Forwarding, ARefusedConnectionIs400WithTheMethodAndTarget) {
  const std::string addr = "127.0.0.1:" + std::to_string(refusingPort());
  serve(addr);
  // The error text spells the method with only its first letter in upper case, so each method is
  // paired with the word expected.
  for (auto [method, word] : {std::pair{"GET", "Get"}, std::pair{"POST", "Post"},
                              std::pair{"DELETE", "Delete"}, std::pair{"OPTIONS", "Options"}}) {
    SCOPED_TRACE(method);
    // The method is a const char* here; without the std::string the comparison would be between
    // pointers and not texts.
    auto r = fetch(method, at("/x?q=1"), {}, std::string(method) == "POST" ? "b" : "");
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, StartsWith(std::string(word) + " \"http://" + addr + "/x?q=1\": "));
    EXPECT_GT(r.body.size(), std::string(word).size() + addr.size() + 20);
  }
}

TEST_F(Forwarding, AnAddressThatIsNoUrlIs400WithTheParseText) {
  // One address has a space in the host, the other a port that is not a number. Both fail while
  // the URL is parsed, before any connection is tried, so the text begins with "parse" and not
  // with the method.
  for (std::string addr : {"127.0.0.1 :80", "127.0.0.1:http"}) {
    SCOPED_TRACE(addr);
    sqlQuery(db(), "DELETE FROM services;");
    serve(addr);
    auto r = get(at("/p"));
    EXPECT_EQ(r.status, 400);
    const std::string prefix = "parse \"http://" + addr + "/p\": ";
    EXPECT_THAT(r.body, StartsWith(prefix));
    EXPECT_GT(r.body.size(), prefix.size());
  }
}

TEST_F(Forwarding, AServiceThatNeverGotAnAddressMatchesTheEmptyIdentifier) {
  // As a device approval creates it: no sid, no address.
  addServiceRow(db(), {"fresh", "", ""});
  auto r = get("/services/");
  EXPECT_EQ(r.status, 400);
  const std::string prefix = "Get \"http:///\": ";
  EXPECT_THAT(r.body, StartsWith(prefix));
  EXPECT_GT(r.body.size(), prefix.size());
  // A query right after the empty identifier is part of it.
  EXPECT_EQ(get("/services/?x=1").status, 404);
}

TEST_F(Forwarding, TheWholeRoadFromApprovalToAddressedService) {
  auto controller = post("/controllers", R"({"cname":"yard"})");
  ASSERT_EQ(controller.status, 200) << controller.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(controller.body, m, std::regex(R"re("cid":"([^"]+)")re")));
  // Copied into a string because m is used again below, and a match only holds iterators into the
  // text it was run on.
  const std::string cid = m[1];

  auto discover = WebSocket::connect("/discover");
  ASSERT_TRUE(discover.upgraded());
  const std::string device = R"({"cid":")" + cid + R"(","dname":"lamp","sname":"lights"})";
  // The announcement waits for its approval, so it runs beside the test.
  auto announced = std::async(std::launch::async, [&device] {
    return Http(kPort, 10s).request("POST", "/devices", {}, device);
  });
  // The message is kept in a named string because m[1] is read from it afterwards. The did found
  // in it is what the approval below has to send back.
  const std::string list = discover.readMessage().data;
  ASSERT_TRUE(std::regex_search(list, m, std::regex(R"re("did":"([^"]+)")re"))) << list;
  ASSERT_EQ(put("/devices", R"({"did":")" + m[1].str() + R"("})").status, 200);
  // The wait is checked first because get() alone would block for as long as the announcement
  // does. The 201 comes only once the approval has been given.
  ASSERT_EQ(announced.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(announced.get().status, 201);

  // The approval made the service without a sid or an address: it answers
  // to the empty identifier and has no host to go to.
  EXPECT_EQ(sqlQuery(db(), "SELECT sname, sid, addr FROM services;"), "lights||\n");
  auto empty = get("/services/");
  EXPECT_EQ(empty.status, 400);
  EXPECT_THAT(empty.body, StartsWith("Get \"http:///\": "));

  TinyService service;
  // Setting an address by name also gives the service its sid, which the answer carries. From then
  // on the row no longer has an empty sid, so "/services/" goes back to 404 below.
  auto updated = put("/services", R"({"name":"lights","addr":")" + service.addr() + R"("})");
  ASSERT_EQ(updated.status, 200);
  ASSERT_TRUE(std::regex_search(updated.body, m, std::regex(R"re("sid":"([^"]+)")re")));
  const std::string sid = m[1];
  auto forwarded = get("/services/" + sid + "/on?level=3");
  EXPECT_EQ(forwarded.status, 200);
  EXPECT_EQ(forwarded.body, "GET /on?level=3\n");
  EXPECT_EQ(get("/services/").status, 404);
  EXPECT_THAT(get("/services").body, HasSubstr(R"("sname":"lights","sid":")" + sid +
                                               R"(","ndevs":1,"Addr":")" + service.addr() + "\""));
}

TEST_F(Forwarding, EachForwardIsLoggedOnStandardError) {
  TinyService service;
  serve(service.addr());
  ASSERT_EQ(get(at("/a/b?x=1&y=%2F")).status, 200);
  const std::string refused = "127.0.0.1:" + std::to_string(refusingPort());
  // The row is changed in place, so the same SID now leads to a port that refuses. This shows that
  // a forward is logged even when the connection fails.
  sqlQuery(db(), "UPDATE services SET addr = " + sqlText(refused) + ";");
  ASSERT_EQ(get(at("/gone")).status, 400);
  ASSERT_EQ(get("/services/no-such-sid/quiet").status, 404);

  // The log is written by another process and can lag behind the responses. Waiting for the line
  // of the later forward means that the line of the earlier one is there as well.
  ASSERT_TRUE(server_->waitForOutput("/gone\n", kTimeout, Server::Output::Stderr));
  const auto err = server_->stderrText();
  EXPECT_TRUE(hasLogLine(err, "Route to " + service.addr() + "/a/b?x=1&y=%2F")) << err;
  EXPECT_TRUE(hasLogLine(err, "Route to " + refused + "/gone")) << err;
  EXPECT_THAT(err, ::testing::Not(HasSubstr("quiet")));
}

// The address is kept per I/O thread: every kept-alive connection (so every
// thread) must follow an address changed by another process before its
// next forward.
TEST_F(Forwarding, EveryConnectionFollowsAnAddressChangedByAnotherProcess) {
  TinyService first;
  TinyService second;
  serve(first.addr());
  std::vector<std::unique_ptr<Http>> connections;
  // Eight connections with two requests each make 16 forwards to the first service. The second
  // request on a connection comes after an address has already been looked up for it, so there is
  // a kept address that could go stale.
  for (int i = 0; i < 8; ++i) {
    connections.push_back(std::make_unique<Http>());
    for (int n = 0; n < 2; ++n) ASSERT_EQ(connections.back()->request("GET", at("/a")).status, 200);
  }
  const std::size_t warmed = first.requests().size();
  sqlQuery(db(), "UPDATE services SET addr = " + sqlText(second.addr()) + ";");
  for (auto& connection : connections) {
    const Response r = connection->request("GET", at("/b"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /b\n");
  }
  // The first service must not get a single further request and the second must get exactly one
  // per connection, 8 in all. One thread still using the old address would break both counts.
  EXPECT_EQ(first.requests().size(), warmed);
  EXPECT_EQ(second.requests().size(), connections.size());
}

TEST_F(Forwarding, SequentialForwardsShareOneServiceConnection) {
  TinyService service;
  serve(service.addr());
  for (int i = 0; i < 3; ++i) {
    auto r = get(at("/n" + std::to_string(i)));  // a fresh caller connection each time
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /n" + std::to_string(i) + "\n");
  }
  Http http;
  EXPECT_EQ(http.request("POST", at("/p"), {}, "body").status, 200);
  EXPECT_EQ(http.request("GET", at("/q")).status, 200);
  EXPECT_EQ(service.requests().size(), 5u);
  // Three callers with connections of their own and two requests on a shared one, a POST with a
  // body among them, all travel over one connection. Reuse towards the service therefore does not
  // depend on the caller's connection.
  EXPECT_EQ(service.connections(), 1u);
}

TEST_F(Forwarding, AConnectionTheServiceClosesIsNotUsedAgain) {
  TinyService service([](const ServiceRequest& r) {
    // Here the service ends the connection after each answer, so the three requests need three
    // connections. Compare the count of 1 in the test above.
    return ServiceReply{.body = "once " + r.target, .close = true};
  });
  serve(service.addr());
  for (int i = 0; i < 3; ++i) {
    auto r = get(at("/c" + std::to_string(i)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "once /c" + std::to_string(i));
  }
  EXPECT_EQ(service.connections(), 3u);
}

// A service that closes each connection right after its answer, without
// saying so in the answer (as after a short keep-alive timeout).
class ClosingService {
 public:
  ClosingService() : thread_([this] { run(); }) {}
  // The thread looks at the flag between exchanges, and accept gives up after 50 ms, so the join
  // is short when no exchange is running. Joining here also keeps the thread from using members
  // that are being destroyed.
  ~ClosingService() {
    stopping_ = true;
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  std::size_t closed() const { return closed_; }

 private:
  void run() {
    while (!stopping_) {
      Socket socket = listener_.accept(50ms);
      if (!socket.isOpen()) continue;
      try {
        Stream stream(std::move(socket));
        // The second member is the second word of the first line: the target for a request, as
        // here, and the status for a response, as in the large body tests.
        auto head = parseHead(stream.readUntil("\r\n\r\n", Deadline(kTimeout)));
        const std::string body = "answer to " + head.second;
        stream.socket().sendAll("HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
        stream.socket().close();
      } catch (const Failure&) {
      }
      // Counted only after the close above, so a test that sees the new count knows the connection
      // is already gone. An exchange that failed is counted too.
      ++closed_;
    }
  }

  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> closed_{0};
  // Declared last so that the listener and the flags exist before run() starts using them from the
  // new thread.
  std::thread thread_;
};

TEST_F(Forwarding, AnIdleConnectionClosedByTheServiceIsNotAFailure) {
  ClosingService service;
  serve(service.addr());
  // Round i waits until i connections have been closed: round 0 goes ahead at once, and round 1
  // waits for the close that follows the first answer. Only then is the server's kept connection
  // surely dead when the next request comes.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The service has closed the connection of the previous answer.
    for (Deadline d(kTimeout); service.closed() < i && !d.passed();) {
      std::this_thread::sleep_for(5ms);
    }
    auto r = get(at("/k" + std::to_string(i)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "answer to /k" + std::to_string(i));
  }
}

TEST_F(Forwarding, ARedirectWithoutLocationFailsTheExchange) {
  // The status calls for a new target, but the reply gives none, so there is nowhere to go and the
  // caller gets the error form. Only the start of the text is pinned.
  TinyService service([](const ServiceRequest&) { return ServiceReply{.status = 302}; });
  serve(service.addr());
  auto r = get(at("/nowhere"));
  EXPECT_EQ(r.status, 400);
  const std::string prefix = "Get \"http://" + service.addr() + "/nowhere\": ";
  EXPECT_THAT(r.body, StartsWith(prefix));
  EXPECT_GT(r.body.size(), prefix.size());
}

// ---- The proxy from the environment ----

TEST(ForwardingProxy, IsUsedForOtherHostsAndNeverForLoopback) {
  TinyService proxy([](const ServiceRequest& r) {
    return ServiceReply{.body = "proxied " + r.method + " " + r.target};
  });
  TinyService service;
  // The proxy is set through the environment of the server process, so this test starts a server
  // of its own with that variable in place of the suite's.
  Server server({.env = {{"HTTP_PROXY", "http://" + proxy.addr()}}});
  startExclusively(server);
  const std::string db = server.path("dump.db");
  // The proxy answers for the outside host; it is never reached directly.
  addServiceRow(db, {"outside", "sid-outside", "yard.example:8080"});
  addServiceRow(db, {"local", "sid-local", service.addr()});
  addServiceRow(db, {"byname", "sid-byname", "localhost:" + std::to_string(service.port())});

  auto outside = get("/services/sid-outside/x?y=1");
  EXPECT_EQ(outside.status, 200);
  // A proxy receives the full URL as the request target, while a service reached directly sees
  // only the path. The echo therefore shows which way the request went.
  EXPECT_EQ(outside.body, "proxied GET http://yard.example:8080/x?y=1");
  auto viaProxy = proxy.requests();
  ASSERT_EQ(viaProxy.size(), 1u);
  EXPECT_EQ(viaProxy[0].header("Host"), "yard.example:8080");

  EXPECT_EQ(get("/services/sid-local/a").body, "GET /a\n");
  EXPECT_EQ(get("/services/sid-byname/b").body, "GET /b\n");
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// ---- Large bodies, streamed ----

constexpr std::size_t kBig = std::size_t{200} << 20;
constexpr std::size_t kPiece = 64 << 10;
// It is also slightly below kPiece, so a lost 64 KiB piece moves the pattern by 65536 - 65521 = 15
// bytes and cannot line up again by chance.
constexpr std::size_t kPeriod = 65521;  // prime: a lost or repeated piece shows

// Byte i of a large body is kPattern[i % kPeriod].
const std::string& pattern() {
  // Built once, and safely even if the service thread and the test thread ask for it at the same
  // time, as the initialisation of a local static is synchronised.
  static const std::string p = [] {
    // The extra kPiece repeats the start of the pattern after its end, so a piece starting at any
    // point of the period lies in one unbroken stretch.
    std::string s(kPeriod + kPiece, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
      std::size_t k = i % kPeriod;
      // k * 131 alone would repeat every 256 bytes in the low byte. The shifted term adds 2 more
      // for each such stretch, so neighbouring stretches differ.
      s[i] = static_cast<char>((k * 131 + (k >> 7)) & 0xFF);
    }
    return s;
  }();
  return p;
}

// The size must not exceed kPiece: substr cuts silently at the end of the string and the view
// would come out short. Offset 65536, for example, starts at 15 in the pattern.
std::string_view patternAt(std::size_t offset, std::size_t size) {
  return std::string_view(pattern()).substr(offset % kPeriod, size);
}

// Checks a body against the pattern as it arrives, piece by piece.
struct Checker {
  std::size_t received = 0;
  bool intact = true;

  // Data may come in any sizes, so it is compared in parts of at most kPiece, the longest that
  // patternAt can give. A mismatch sticks in intact, while received goes on counting and so still
  // shows the full length.
  void operator()(std::string_view data) {
    while (!data.empty()) {
      auto n = std::min(data.size(), kPiece);
      intact = intact && data.substr(0, n) == patternAt(received, n);
      received += n;
      data.remove_prefix(n);
    }
  }
};

// An ended stream and a timeout are both failures here, since the caller still expects bytes of a
// known length.
void need(Stream& stream, const Deadline& deadline) {
  if (stream.fill(deadline) != Stream::Fill::Data) throw Failure("body cut short");
}

// Takes `size` bytes off the stream into the sink, never holding more than
// one receive's worth.
void passOn(Stream& stream, std::size_t size, const Deadline& deadline,
            const std::function<void(std::string_view)>& sink) {
  while (size > 0) {
    if (stream.buffer().empty()) need(stream, deadline);
    // Taking no more than the bytes still due leaves whatever follows in the buffer, be it the
    // chunk's line end or the next request. The view given to the sink is valid only during the
    // call, because the erase comes right after.
    auto n = std::min(size, stream.buffer().size());
    sink(std::string_view(stream.buffer()).substr(0, n));
    stream.buffer().erase(0, n);
    size -= n;
  }
}

// Reads a body framed by Content-Length, chunked coding or the end of the
// stream, handing it over piece by piece.
void streamBody(Stream& stream, const Headers& headers, const Deadline& deadline,
                const std::function<void(std::string_view)>& sink) {
  // Chunked coding is looked at before Content-Length, as it takes precedence in HTTP when both
  // are present.
  auto coding = headers.get("Transfer-Encoding");
  if (coding && equalsIgnoreCase(*coding, "chunked")) {
    for (;;) {
      auto line = stream.readUntil("\r\n", deadline);
      // The size is hexadecimal and ends at a semicolon, where an extension begins, or at the line
      // end: "1000;x" gives 4096.
      auto size = std::stoull(line.substr(0, line.find_first_of(";\r")), nullptr, 16);
      if (size == 0) {
        // Trailer lines may follow the last chunk. They are read up to the empty line and dropped,
        // so that the stream stands at the start of the next message.
        while (stream.readUntil("\r\n", deadline) != "\r\n") {
        }
        return;
      }
      passOn(stream, size, deadline, sink);
      // The line end after the chunk's data is not part of its size, so it has to be taken off
      // before the next size line is read.
      if (stream.readExactly(2, deadline) != "\r\n") throw Failure("bad chunk end");
    }
  }
  if (auto length = headers.get("Content-Length")) {
    passOn(stream, std::stoull(*length), deadline, sink);
    return;
  }
  for (;;) {
    // Bytes that arrived together with the head are already in the buffer, so it is emptied before
    // more is waited for.
    if (!stream.buffer().empty()) {
      sink(stream.buffer());
      stream.buffer().clear();
    }
    auto fill = stream.fill(deadline);
    if (fill == Stream::Fill::Ended) return;
    if (fill == Stream::Fill::Timeout) throw Failure("body not ended in time");
  }
}

// A service for bodies too large to hold: GET /download sends kBig bytes of
// the pattern; POST /upload checks what it receives and answers with it.
class BulkService {
 public:
  BulkService() : thread_([this] { run(); }) {}
  ~BulkService() {
    stopping_ = true;
    // The server keeps its connection for reuse: end it so the thread returns.
    if (int fd = active_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  std::size_t uploaded() const { return uploaded_; }
  bool uploadIntact() const { return uploadIntact_; }

 private:
  void run() {
    while (!stopping_) {
      Socket socket = listener_.accept(50ms);
      if (!socket.isOpen()) continue;
      // The descriptor is published before the flag is read again, while the destructor sets the
      // flag before it reads the descriptor. Whichever side comes first, at least one of them
      // shuts the connection down, so the thread cannot stay blocked on a connection accepted
      // during shutdown.
      active_ = socket.fd();
      if (stopping_) ::shutdown(socket.fd(), SHUT_RDWR);
      try {
        serve(Stream(std::move(socket)));
      } catch (const Failure&) {
        // The server went away; the test reports what it saw.
      }
      active_ = -1;
    }
  }

  void serve(Stream stream) {
    // One connection can carry several requests, because the server keeps it for reuse. The loop
    // ends with the flag or with the Failure that a closed connection raises in readUntil.
    while (!stopping_) {
      Deadline deadline(120s);
      auto head = parseHead(stream.readUntil("\r\n\r\n", deadline));
      if (head.second == "/download") {
        stream.socket().sendAll(
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n", 30s);
        // 200 MiB is exactly 3200 pieces of 64 KiB. The std::min matters only if kBig is changed
        // to something that is not a multiple of kPiece.
        for (std::size_t sent = 0; sent < kBig && !stopping_; sent += kPiece) {
          stream.socket().sendAll(patternAt(sent, std::min(kPiece, kBig - sent)), 30s);
        }
      } else {
        Checker check;
        // Passed by reference, since std::function would otherwise count in a copy and leave check
        // at zero.
        streamBody(stream, head.headers, deadline, std::ref(check));
        // Both results are stored before the answer is sent, so a test that has read the answer
        // sees the final values.
        uploaded_ = check.received;
        uploadIntact_ = check.intact;
        const std::string body = "got " + std::to_string(check.received);
        stream.socket().sendAll(
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
            30s);
      }
    }
  }

  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> uploaded_{0};
  std::atomic<bool> uploadIntact_{false};
  // The descriptor of the connection being served, or -1 when there is none; the destructor shuts
  // down only a value of 0 or more.
  std::atomic<int> active_{-1};
  std::thread thread_;
};

#ifdef YM_SANITIZED
// The sanitizers' shadow memory and quarantine add their own tens of MiB;
// the bound still fails a server that holds the 200 MiB body.
constexpr long kRssBoundKiB = 192 << 10;
#else
// 64 MiB is less than a third of the 200 MiB body, so a server that gathered the body before
// passing it on would exceed it.
constexpr long kRssBoundKiB = 64 << 10;
#endif

TEST_F(Forwarding, A200MiBAnswerIsStreamedThrough) {
  BulkService service;
  serve(service.addr());
  // The test works on the bare stream and checks the bytes as they pass, so it does not hold the
  // 200 MiB itself either.
  Stream stream(Socket::connect());
  stream.socket().sendAll("GET " + at("/download") + " HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
  Deadline deadline(240s);
  auto head = parseHead(stream.readUntil("\r\n\r\n", deadline));
  ASSERT_EQ(head.second, "200");
  Checker check;
  streamBody(stream, head.headers, deadline, std::ref(check));
  EXPECT_EQ(check.received, kBig);
  EXPECT_TRUE(check.intact);
  EXPECT_LT(server_->peakRssKiB(), kRssBoundKiB);
}

TEST_F(Forwarding, A200MiBUploadIsStreamedThrough) {
  BulkService service;
  serve(service.addr());
  Stream stream(Socket::connect());
  stream.socket().sendAll(
      "POST " + at("/upload") +
      " HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n");
  // The whole body is written before any answer is read. This works because the service takes the
  // bytes off as they come and answers only after the last one.
  for (std::size_t sent = 0; sent < kBig; sent += kPiece) {
    stream.socket().sendAll(patternAt(sent, std::min(kPiece, kBig - sent)), 30s);
  }
  Deadline deadline(60s);
  auto head = parseHead(stream.readUntil("\r\n\r\n", deadline));
  EXPECT_EQ(head.second, "200");
  std::string body;
  streamBody(stream, head.headers, deadline, [&](std::string_view d) { body.append(d); });
  // The length is checked both in the answer that came back through the server and in the
  // service's own count. Only the service can tell whether the bytes were right, since its answer
  // names just the length.
  EXPECT_EQ(body, "got " + std::to_string(kBig));
  EXPECT_EQ(service.uploaded(), kBig);
  EXPECT_TRUE(service.uploadIntact());
  EXPECT_LT(server_->peakRssKiB(), kRssBoundKiB);
}

}  // namespace
}  // namespace e2e
