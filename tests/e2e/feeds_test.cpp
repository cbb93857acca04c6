// The two WebSocket feeds against the real binary: the handshake answer and
// its refusals, the framing of messages, what the feeds do with client
// frames and closed clients, and the notification hub behind /noti.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "support/e2e.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Speaks raw WebSocket to a server started for each test and checks the bytes that come back:
// handshake, refusals, frames, pongs and close codes. Registrations over HTTP are the usual
// trigger for /noti messages, and announcing a device is the trigger for /discover ones. An
// announcement gets its reply only after the device is approved, so those tests post it from a
// second thread, read the device's id from the feed, approve it and then collect the reply.
// Silence is checked by waiting a short time, and log output by looking only at text past a
// remembered length.
const std::string kAddedController = "{\"Msg\":\"Added Controller\"}\n";
// The sample key of RFC 6455. Its accept value is published there, so the handshake test can
// compare with a constant instead of with this suite's own computation.
const std::string kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";

// The complete answer head, in fixed order and letter case. Comparing with it whole also rules out
// extra lines such as a subprotocol or an extension.
std::string switchingFor(std::string_view accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept) + "\r\n\r\n";
}

// The width in bits of the length field: 7 bits hold sizes up to 125, because 126 and 127 announce
// a 16-bit or 64-bit field after them. So 125 gives 7, 1024 gives 16 and 65536 gives 64.
int shortestLengthForm(std::size_t size) {
  if (size <= 125) return 7;
  if (size <= 0xFFFF) return 16;
  return 64;
}

// A server message: unmasked, RSV 0, each frame in the shortest length form,
// a text frame first, continuations after it, FIN on the last one only.
void expectServerFraming(const Message& m) {
  // A fatal check leaves only this function; the calling test goes on after it.
  ASSERT_FALSE(m.frames.empty());
  EXPECT_EQ(m.opcode, opcode::kText);
  for (std::size_t i = 0; i < m.frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const auto& f = m.frames[i];
    EXPECT_EQ(f.opcode, i == 0 ? opcode::kText : opcode::kContinuation);
    // A message of one frame is first and last at once: text opcode with FIN set. With three
    // frames, only index 2 has it.
    EXPECT_EQ(f.fin, i + 1 == m.frames.size());
    EXPECT_EQ(f.rsv, 0);
    EXPECT_FALSE(f.masked);
    EXPECT_EQ(f.lengthBits, shortestLengthForm(f.payload.size()));
  }
}

class Feeds : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    ASSERT_TRUE(server_.waitReady());
  }

  static Response registerController(std::string_view body = R"({"cname":"c"})") {
    return post("/controllers", body);
  }
  // Takes the identifier the server chose out of a registration's reply; throws Failure when there
  // is none, so a refused registration is reported with its body.
  static std::string cidOf(const Response& r) {
    std::smatch m;
    if (!std::regex_search(r.body, m, std::regex("\"cid\":\"([^\"]*)\""))) {
      throw Failure("no cid in " + r.body);
    }
    return m[1];
  }

  Server server_;
};

// ---- The handshake answer ----

class Handshake : public Feeds, public ::testing::WithParamInterface<const char*> {};

TEST_P(Handshake, AnswerIsExactlyTheFourLinesAndNothingFollows) {
  auto ws = WebSocket::connect(GetParam(), {{"Sec-WebSocket-Key", kRfcKey}});
  EXPECT_EQ(ws.handshake(), switchingFor("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  // Nothing is sent when a feed opens.
  EXPECT_TRUE(ws.expectNoMessage(300ms));
}

// Skips the leading slash, since test names may not contain one: "/noti" becomes "noti".
INSTANTIATE_TEST_SUITE_P(Feeds, Handshake, ::testing::Values("/noti", "/discover"),
                         [](const auto& info) { return std::string(info.param + 1); });

// Edits to the usual handshake headers. An entry replaces the header of that name, and a name
// given twice sends two lines, which the second-line case relies on.
struct AcceptedCase {
  const char* name;
  HeaderEdits edits;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class Accepted : public Feeds, public ::testing::WithParamInterface<AcceptedCase> {};

// Each variant upgrades with the plain answer (no subprotocol, no
// extension) and the feed then delivers an uncompressed message.
TEST_P(Accepted, UpgradesWithThePlainAnswerAndDelivers) {
  auto ws = WebSocket::connect("/noti", GetParam().edits);
  // The key is read back from the client, so the expected accept value fits whatever key this
  // connection used.
  ASSERT_EQ(ws.handshake(), switchingFor(WebSocket::acceptFor(ws.key())));
  ASSERT_EQ(registerController().status, 200);
  auto m = ws.readMessage();
  expectServerFraming(m);
  // The message is 27 bytes long, far below the size at which messages are split.
  EXPECT_EQ(m.frames.size(), 1u);
  EXPECT_EQ(m.data, kAddedController);
}

// Each case varies one thing a lenient server has to accept: token lists, letter case, several
// versions, a matching origin. The last two ask for a subprotocol and for compression, which the
// plain answer leaves unanswered, so messages must come uncompressed.
INSTANTIATE_TEST_SUITE_P(
    Feeds, Accepted,
    ::testing::Values(
        AcceptedCase{"ConnectionListWithKeepAlive", {{"Connection", "keep-alive, Upgrade"}}},
        AcceptedCase{"TokensWithSpacesAndTabs", {{"Connection", "keep-alive ,\tupgrade "}}},
        AcceptedCase{"TokenOnASecondConnectionLine",
                     {{"Connection", "keep-alive"}, {"Connection", "Upgrade"}}},
        AcceptedCase{"UpgradeInOtherLetterCase", {{"Upgrade", "WebSocket"}}},
        AcceptedCase{"VersionAmongOthers", {{"Sec-WebSocket-Version", "8, 13"}}},
        AcceptedCase{"SameOrigin", {{"Origin", "http://127.0.0.1:3000"}}},
        AcceptedCase{"SameOriginInOtherLetterCase",
                     {{"Host", "localhost:3000"}, {"Origin", "http://LocalHost:3000"}}},
        AcceptedCase{"SubprotocolRequested", {{"Sec-WebSocket-Protocol", "chat, superchat"}}},
        AcceptedCase{"CompressionOffered",
                     {{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refusals ----

const std::string kNoUpgradeToken =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
    "'Connection' header";
// The texts are compared exactly, odd header spellings included, so a reworded refusal has to be
// changed here as well.
const std::string kNoWebsocketToken =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
    "'Upgrade' header";
// The same text serves for a wrong version and for a missing one.
const std::string kBadVersion =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
// Only the start: the text goes on with the name of the check that refused, which the test leaves
// open.
const std::string kOriginRefused = "websocket: request origin not allowed by ";
const std::string kNoKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";

// One refused handshake: the edits that spoil it, the status, and the reason expected after the
// status phrase in the body.
struct RefusalCase {
  const char* name;
  const char* path;
  HeaderEdits edits;
  int status;
  std::string reason;  // the whole reason text, or its start for the origin check
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refused : public Feeds, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refused, AnswersTheRefusalWithItsReasonAppended) {
  const auto& c = GetParam();
  auto ws = WebSocket::connect(c.path, c.edits);
  // Fatal, because after an upgrade there would be no refusal to look at below.
  ASSERT_EQ(ws.status(), c.status) << ws.handshake();
  const auto& a = ws.answer();
  EXPECT_EQ(a.reason, reasonPhrase(c.status));
  EXPECT_EQ(a.header("Sec-Websocket-Version"), "13");
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(a.headers.has("Sec-WebSocket-Accept"));
  EXPECT_FALSE(a.headers.has("Access-Control-Allow-Origin"));
  // The body is the status phrase, a line break and the reason, as in "Bad Request", break,
  // "websocket: ...", with no break at the end.
  const std::string start = std::string(reasonPhrase(c.status)) + "\n" + c.reason;
  // For the origin refusal the end of the text is not fixed: something must follow the known
  // start, and it must stay on the same line.
  if (c.status == 403) {
    EXPECT_THAT(a.body, StartsWith(start));
    EXPECT_GT(a.body.size(), start.size());  // the check's name ends the text
    EXPECT_EQ(a.body.find('\n', start.size()), std::string::npos);
  } else {
    EXPECT_EQ(a.body, start);
  }
}

// `std::nullopt` leaves a header out altogether, while an empty string sends it blank; the
// missing-key and empty-key cases need both.
const HeaderEdits kPlainGet = {{"Upgrade", std::nullopt},
                               {"Connection", std::nullopt},
                               {"Sec-WebSocket-Key", std::nullopt},
                               {"Sec-WebSocket-Version", std::nullopt}};

// Most cases break one rule. Those that break two pin the order of the checks: version, then
// origin, then key. The origin cases are split as well: one has the right port with a foreign
// host, another the right host with port 3001.
INSTANTIATE_TEST_SUITE_P(
    Feeds, Refused,
    ::testing::Values(
        RefusalCase{"PlainGetOfNoti", "/noti", kPlainGet, 400, kNoUpgradeToken},
        RefusalCase{"PlainGetOfDiscover", "/discover", kPlainGet, 400, kNoUpgradeToken},
        RefusalCase{"ConnectionWithoutUpgrade",
                    "/noti",
                    {{"Connection", "keep-alive"}},
                    400,
                    kNoUpgradeToken},
        // A token followed by anything but a comma ends the line's test.
        RefusalCase{
            "UpgradeTokenWithJunk", "/noti", {{"Connection", "Upgrade;x"}}, 400, kNoUpgradeToken},
        RefusalCase{
            "NoUpgradeHeader", "/noti", {{"Upgrade", std::nullopt}}, 400, kNoWebsocketToken},
        RefusalCase{"Version8", "/noti", {{"Sec-WebSocket-Version", "8"}}, 400, kBadVersion},
        RefusalCase{
            "Version8OnDiscover", "/discover", {{"Sec-WebSocket-Version", "8"}}, 400, kBadVersion},
        RefusalCase{
            "NoVersion", "/noti", {{"Sec-WebSocket-Version", std::nullopt}}, 400, kBadVersion},
        // The version is checked before the origin.
        RefusalCase{"Version8AndForeignOrigin",
                    "/noti",
                    {{"Sec-WebSocket-Version", "8"}, {"Origin", "http://example.com"}},
                    400,
                    kBadVersion},
        RefusalCase{
            "ForeignOrigin", "/noti", {{"Origin", "http://example.com:3000"}}, 403, kOriginRefused},
        RefusalCase{"ForeignOriginOnDiscover",
                    "/discover",
                    {{"Origin", "http://example.com"}},
                    403,
                    kOriginRefused},
        RefusalCase{"OriginWithOtherPort",
                    "/noti",
                    {{"Origin", "http://127.0.0.1:3001"}},
                    403,
                    kOriginRefused},
        RefusalCase{
            "OriginWithoutThePort", "/noti", {{"Origin", "http://127.0.0.1"}}, 403, kOriginRefused},
        RefusalCase{"OriginThatIsNoUrl", "/noti", {{"Origin", "http://[::1"}}, 403, kOriginRefused},
        // The origin is checked before the key.
        RefusalCase{"ForeignOriginAndNoKey",
                    "/noti",
                    {{"Origin", "http://example.com"}, {"Sec-WebSocket-Key", std::nullopt}},
                    403,
                    kOriginRefused},
        RefusalCase{"MissingKey", "/noti", {{"Sec-WebSocket-Key", std::nullopt}}, 400, kNoKey},
        RefusalCase{"EmptyKey", "/discover", {{"Sec-WebSocket-Key", ""}}, 400, kNoKey},
        RefusalCase{"MissingKeyWithSameOrigin",
                    "/noti",
                    {{"Origin", "http://127.0.0.1:3000"}, {"Sec-WebSocket-Key", std::nullopt}},
                    400,
                    kNoKey}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Framing, by the discovery feed whose list length the device name sets ----

std::string waitingList(const std::string& did, const std::string& dname, const std::string& cid) {
  // The list with one waiting device, byte for byte. The zero ID, the year 1 times and the empty
  // sid are those of a record not yet stored. `sname` is fixed at "s", so callers have to announce
  // the device with that name.
  return "[{\"ID\":0,\"CreatedAt\":\"0001-01-01T00:00:00Z\",\"UpdatedAt\":\"0001-01-01T00:00:00Z\","
         "\"DeletedAt\":null,\"did\":\"" +
         did + "\",\"dname\":\"" + dname + "\",\"type\":\"\",\"cid\":\"" + cid +
         "\",\"sid\":\"\",\"sname\":\"s\"}]\n";
}

TEST_F(Feeds, MessagesUpTo1024BytesGoInOneFrameLongerOnesInSeveral) {
  const auto cid = cidOf(registerController());
  auto feed = WebSocket::connect("/discover");
  ASSERT_TRUE(feed.upgraded());
  const std::size_t fixed = waitingList(std::string(36, 'x'), "", cid).size();
  ASSERT_LT(fixed, 1024u);

  struct Size {
    std::size_t payload;
    bool oneFrame;
  };
  // 1024 and 1025 lie on either side of the split; 70000 is more than a 16-bit length could state
  // for one frame.
  for (Size size : {Size{1024, true}, Size{1025, false}, Size{70000, false}}) {
    SCOPED_TRACE("payload " + std::to_string(size.payload));
    const std::string dname(size.payload - fixed, 'n');
    // Runs beside the test because the reply comes only after the approval below. The lambda holds
    // `dname` and `cid` by reference; both are declared earlier, so they outlive the future, whose
    // destructor waits for the request even when a check returns early.
    auto announced = std::async(std::launch::async, [&] {
      return Http(kPort, 10s)
          .request("POST", "/devices", {},
                   R"({"cid":")" + cid + R"(","dname":")" + dname + R"(","sname":"s"})");
    });
    auto listed = feed.readMessage();
    expectServerFraming(listed);
    std::smatch did;
    ASSERT_TRUE(std::regex_search(listed.data, did, std::regex("\"did\":\"([^\"]{36})\"")));
    EXPECT_EQ(listed.data, waitingList(did[1], dname, cid));
    EXPECT_EQ(listed.data.size(), size.payload);
    if (size.oneFrame) {
      EXPECT_EQ(listed.frames.size(), 1u);
    } else {
      EXPECT_GE(listed.frames.size(), 2u);
    }

    // Approval by the id from the feed is what lets the waiting announcement answer 201.
    auto approval = put("/devices", R"({"did":")" + did[1].str() + "\"}");
    EXPECT_EQ(approval.status, 200);
    ASSERT_EQ(announced.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(announced.get().status, 201);
    // Has to be read in every round: left unread, this empty list would be taken for the next
    // round's first message.
    auto emptied = feed.readMessage();
    expectServerFraming(emptied);
    EXPECT_EQ(emptied.data, "[]\n");
  }
}

// ---- What the client sends ----

bool isLogLine(const std::string& text);

// The code as two bytes, high byte first, as a close frame carries it: 1002 is 0x03EA, so the
// bytes are 03 and EA.
std::string closeCode(std::uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// The server's close frame, then the end of the connection.
void expectClosedWith(WebSocket& ws, const std::string& payload) {
  // The very next frame has to be the close, so anything sent before it fails the check. The
  // payload is compared whole: a code comes back without any reason text.
  auto f = ws.readFrame();
  EXPECT_EQ(f.opcode, opcode::kClose);
  EXPECT_TRUE(f.fin);
  EXPECT_FALSE(f.masked);
  EXPECT_EQ(f.payload, payload);
  EXPECT_TRUE(ws.waitClosed());
}

// A pong with `payload`, and the feed still delivers.
void expectPongAndMore(WebSocket& ws, const std::string& payload) {
  auto pong = ws.readFrame();
  EXPECT_EQ(pong.opcode, opcode::kPong);
  EXPECT_TRUE(pong.fin);
  EXPECT_FALSE(pong.masked);
  EXPECT_EQ(pong.payload, payload);
  // A registration after the pong shows that the ping did not end the feed or take it off the
  // broadcast list.
  ASSERT_EQ(post("/controllers", R"({"cname":"c"})").status, 200);
  EXPECT_EQ(ws.readMessage().data, kAddedController);
}

// Waits (bounded) until the server's standard error holds a log line past `from`.
bool logLineAfter(const Server& server, std::size_t from) {
  // Looks only at what was written after `from`, a length the caller noted before its action, so
  // earlier log lines do not count. `from` may not exceed the present length, or `substr` throws.
  for (Deadline d(kTimeout); !d.passed(); std::this_thread::sleep_for(10ms)) {
    if (isLogLine(server.stderrText().substr(from))) return true;
  }
  return false;
}

// A case is a function rather than data, because what is sent and what must come back differ in
// kind: pongs, close frames or log lines.
struct ClientFrameCase {
  const char* name;
  // Sends on the feed, then checks what comes back; `server` for its logs.
  std::function<void(WebSocket& ws, Server& server)> run;
};

void PrintTo(const ClientFrameCase& c, std::ostream* os) { *os << c.name; }

class ClientFrames : public Feeds, public ::testing::WithParamInterface<ClientFrameCase> {};

TEST_P(ClientFrames, AreAnswered) {
  auto ws = WebSocket::connect("/noti");
  ASSERT_TRUE(ws.upgraded());
  GetParam().run(ws, server_);
}

std::string withRsv1(std::string frame) {
  // 0x40 is RSV1 in a frame's first byte, so a final text frame goes from 0x81 to 0xC1. The bit is
  // only allowed when an extension was agreed on, and none is.
  frame[0] = static_cast<char>(frame[0] | 0x40);
  return frame;
}

std::string unmasked(std::uint8_t op, std::string_view payload) {
  // 0x80 is FIN. The second byte is the bare size with the mask bit clear, so the payload may hold
  // at most 125 bytes: "plain" as text becomes 0x81, 0x05 and the five letters.
  std::string out{static_cast<char>(0x80 | op), static_cast<char>(payload.size())};
  return out.append(payload);
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, ClientFrames,
    ::testing::Values(ClientFrameCase{"MaskedPingGetsPongWithItsPayload",
                                      [](WebSocket& ws, Server&) {
                                        ws.ping("are you there?");
                                        expectPongAndMore(ws, "are you there?");
                                      }},
                      ClientFrameCase{"EmptyPingGetsEmptyPong",
                                      [](WebSocket& ws, Server&) {
                                        ws.ping();
                                        expectPongAndMore(ws, "");
                                      }},
                      ClientFrameCase{"ClientMessagesAreReadAndDropped",
                                      [](WebSocket& ws, Server&) {
                                        ws.sendFrame(opcode::kText, "hello");
                                        // 60 KiB is still taken, while the 70 KiB message of a
                                        // later case ends the feed: the limit for a message lies
                                        // between the two.
                                        ws.sendFrame(opcode::kBinary, std::string(60 * 1024, '\0'));
                                        // The `false` leaves FIN clear, so this frame and the
                                        // continuation after it make one message.
                                        ws.sendFrame(opcode::kText, "frag", false);
                                        ws.sendFrame(opcode::kContinuation, "mented");
                                        // Frames are handled in order, so a pong to this ping
                                        // shows that everything before it was read, and that none
                                        // of it was answered.
                                        ws.ping("after");
                                        expectPongAndMore(ws, "after");
                                      }},
                      ClientFrameCase{"Close1001IsAnsweredWith1001AndTheEnd",
                                      [](WebSocket& ws, Server&) {
                                        ws.sendClose(1001, "leaving");
                                        // Only the code comes back; the reason "leaving" does not.
                                        expectClosedWith(ws, closeCode(1001));
                                      }},
                      ClientFrameCase{"CloseWithoutCodeIsAnsweredWithoutCode",
                                      [](WebSocket& ws, Server&) {
                                        ws.sendFrame(opcode::kClose, "");
                                        expectClosedWith(ws, "");
                                      }},
                      ClientFrameCase{"UnmaskedFrameEndsWith1002",
                                      [](WebSocket& ws, Server&) {
                                        ws.sendRaw(unmasked(opcode::kText, "plain"));
                                        expectClosedWith(ws, closeCode(1002));
                                      }},
                      ClientFrameCase{"ReservedBitEndsWith1002",
                                      [](WebSocket& ws, Server&) {
                                        // Built as a proper masked frame first, so the reserved
                                        // bit is the only thing wrong with it.
                                        ws.sendRaw(
                                            withRsv1(WebSocket::clientFrame(opcode::kText, "x")));
                                        expectClosedWith(ws, closeCode(1002));
                                      }},
                      ClientFrameCase{"UnknownOpcodeEndsWith1002",
                                      [](WebSocket& ws, Server&) {
                                        ws.sendFrame(0x3, "x");
                                        expectClosedWith(ws, closeCode(1002));
                                      }},
                      ClientFrameCase{"PingOf126BytesEndsWith1002",
                                      [](WebSocket& ws, Server&) {
                                        // Control frames may carry at most 125 bytes, so 126 is
                                        // the smallest that is too long.
                                        ws.ping(std::string(126, 'p'));
                                        expectClosedWith(ws, closeCode(1002));
                                      }},
                      ClientFrameCase{"ContinuationOfNothingEndsWith1002",
                                      [](WebSocket& ws, Server&) {
                                        ws.sendFrame(opcode::kContinuation, "x");
                                        expectClosedWith(ws, closeCode(1002));
                                      }},
                      ClientFrameCase{"TextThatIsNotUtf8EndsWith1007",
                                      [](WebSocket& ws, Server&) {
                                        // 0xC3 opens a two-byte UTF-8 sequence whose second byte
                                        // never comes, and the message ends there.
                                        ws.sendFrame(opcode::kText, "caf\xc3");
                                        expectClosedWith(ws, closeCode(1007));
                                      }},
                      ClientFrameCase{"TextMessageOf70KiBEndsWith1009",
                                      [](WebSocket& ws, Server&) {
                                        ws.sendFrame(opcode::kText, std::string(70 * 1024, 't'));
                                        expectClosedWith(ws, closeCode(1009));
                                      }},
                      ClientFrameCase{"EndOfStreamTakesTheFeedOutAtOnce",
                                      [](WebSocket& ws, Server& server) {
                                        auto staying = WebSocket::connect("/noti");
                                        ASSERT_TRUE(staying.upgraded());
                                        // Noted after the second feed is up and before the close,
                                        // so the line awaited below belongs to the feed that ends.
                                        const auto before = server.stderrText().size();
                                        ws.close();
                                        // Its line comes before any broadcast.
                                        ASSERT_TRUE(logLineAfter(server, before))
                                            << server.stderrText();
                                        const auto after = server.stderrText().size();
                                        ASSERT_EQ(post("/controllers", R"({"cname":"c"})").status,
                                                  200);
                                        EXPECT_EQ(staying.readMessage().data, kAddedController);
                                        EXPECT_TRUE(staying.expectNoMessage(300ms));
                                        // No new log line after the broadcast: the closed feed had
                                        // already been taken out, so nothing tried to write to it.
                                        EXPECT_EQ(server.stderrText().substr(after), "");
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// A ping sent while a long message is on its way: the pong follows the
// message's last frame. The list is long enough (2 MB) that the server is
// still writing it when the ping arrives.
TEST_F(Feeds, PongWaitsForTheLastFrameOfAFragmentedMessage) {
  const auto cid = cidOf(registerController());
  auto feed = WebSocket::connect("/discover");
  ASSERT_TRUE(feed.upgraded());
  // At 1024 bytes a frame, this name alone fills 2048 frames, hence the check for more than 2000
  // below.
  const std::string dname(2 * 1024 * 1024, 'n');
  auto announced = std::async(std::launch::async, [&] {
    return Http(kPort, 10s)
        .request("POST", "/devices", {},
                 R"({"cid":")" + cid + R"(","dname":")" + dname + R"(","sname":"s"})");
  });
  auto first = feed.readFrame();
  ASSERT_EQ(first.opcode, opcode::kText);
  // FIN must be clear, or the message would be over already and the ping below would prove nothing
  // about its middle.
  ASSERT_FALSE(first.fin);
  feed.ping("in the middle");
  std::string data = first.payload;
  std::size_t frames = 1;
  // `frames` counts the first frame too and equals the total when the loop ends. The bound of
  // 10000 stops a message that never finishes.
  for (bool fin = false; !fin && frames < 10000; ++frames) {
    auto f = feed.readFrame();
    // A pong slipped in between the fragments would fail here. The protocol would allow that; this
    // server holds it back until the message is complete.
    ASSERT_EQ(f.opcode, opcode::kContinuation) << "frame " << frames;
    data += f.payload;
    fin = f.fin;
  }
  EXPECT_GT(frames, 2000u);
  auto pong = feed.readFrame();
  EXPECT_EQ(pong.opcode, opcode::kPong);
  EXPECT_EQ(pong.payload, "in the middle");

  std::smatch did;
  ASSERT_TRUE(std::regex_search(data, did, std::regex("\"did\":\"([^\"]{36})\"")));
  EXPECT_EQ(data, waitingList(did[1], dname, cid));
  EXPECT_EQ(put("/devices", R"({"did":")" + did[1].str() + "\"}").status, 200);
  ASSERT_EQ(announced.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(announced.get().status, 201);
  EXPECT_EQ(feed.readMessage().data, "[]\n");
}

// ---- The discovery feed's first list ----

TEST_F(Feeds, DiscoveryFeedOpenedWhileADeviceWaitsGetsTheListAtOnce) {
  const auto cid = cidOf(registerController());
  auto watching = WebSocket::connect("/discover");
  ASSERT_TRUE(watching.upgraded());
  auto announced = std::async(std::launch::async, [&] {
    return Http(kPort, 10s)
        .request("POST", "/devices", {}, R"({"cid":")" + cid + R"(","dname":"d","sname":"s"})");
  });
  // Once this list has arrived the device is known to be waiting, so the feed opened next is
  // surely late.
  const auto listed = watching.readMessage();  // the device is waiting now
  std::smatch did;
  ASSERT_TRUE(std::regex_search(listed.data, did, std::regex("\"did\":\"([^\"]{36})\"")));

  auto late = WebSocket::connect("/discover");
  ASSERT_TRUE(late.upgraded());
  const auto first = late.readMessage();
  expectServerFraming(first);
  EXPECT_EQ(first.data, waitingList(did[1], "d", cid));
  // The late feed gets the same bytes as the one that was open when the device was announced.
  EXPECT_EQ(first.data, listed.data);

  EXPECT_EQ(put("/devices", R"({"did":")" + did[1].str() + "\"}").status, 200);
  ASSERT_EQ(announced.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(announced.get().status, 201);
  // The approval reaches both feeds, however each came by its first list.
  EXPECT_EQ(watching.readMessage().data, "[]\n");
  EXPECT_EQ(late.readMessage().data, "[]\n");

  // With none waiting, a new feed hears nothing until the next change.
  auto quiet = WebSocket::connect("/discover");
  ASSERT_TRUE(quiet.upgraded());
  // The empty list is not sent on opening, which tells "none waiting" apart from a change that
  // emptied the list.
  EXPECT_TRUE(quiet.expectNoMessage(300ms));
  EXPECT_TRUE(late.expectNoMessage(0ms));
}

// True when the text holds a complete line with a date, a time and some text, such as "2024/01/31
// 10:20:30 x". The closing line break is required, so a line still being written does not count
// yet.
bool isLogLine(const std::string& text) {
  static const std::regex line(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S.*\n)");
  return std::regex_search(text, line);
}

TEST_F(Feeds, ClosedClientIsDroppedAtItsNextWriteAndOthersKeepReceiving) {
  auto gone = WebSocket::connect("/noti");
  auto staying = WebSocket::connect("/noti");
  ASSERT_TRUE(gone.upgraded());
  ASSERT_TRUE(staying.upgraded());
  // Taken before the close, so that only lines caused by it can end the loop below.
  const auto errBefore = server_.stderrText().size();
  gone.close();

  // The system may accept a write or two for a peer that has gone.
  bool logged = false;
  // Each round registers once and then watches the log for up to 500 ms. The other feed is read in
  // every round, so no old messages are left to upset the silence check at the end.
  for (int i = 0; i < 10 && !logged; ++i) {
    ASSERT_EQ(registerController().status, 200);
    EXPECT_EQ(staying.readMessage().data, kAddedController);
    for (Deadline d(500ms); !logged && !d.passed(); std::this_thread::sleep_for(10ms)) {
      logged = isLogLine(server_.stderrText().substr(errBefore));
    }
  }
  ASSERT_TRUE(logged) << server_.stderrText();
  // With the closed feed gone, broadcasts still reach the remaining one.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(registerController().status, 200);
    EXPECT_EQ(staying.readMessage().data, kAddedController);
  }
  EXPECT_TRUE(staying.expectNoMessage(300ms));
  // The ended feed's request is logged with status 400.
  static const std::regex ended(R"((^|\n)\[\w+\] \S+ \| 400 \| \t \S+ \| [^|\n]* \| GET /noti\n)");
  bool seen = false;
  for (Deadline d(kTimeout); !seen && !d.passed(); std::this_thread::sleep_for(10ms)) {
    seen = std::regex_search(server_.stdoutText(), ended);
  }
  EXPECT_TRUE(seen) << server_.stdoutText();
}

// ---- The notification hub ----

TEST_F(Feeds, TwoFeedsGetExactlyOneMessagePerRegistration) {
  auto a = WebSocket::connect("/noti");
  auto b = WebSocket::connect("/noti");
  ASSERT_TRUE(a.upgraded());
  ASSERT_TRUE(b.upgraded());
  ASSERT_EQ(registerController(R"({"cname":"one"})").status, 200);
  ASSERT_EQ(registerController(R"({"cname":"two"})").status, 200);
  // All messages have the same text, so only their number tells one per registration from a
  // repeat: two reads on each feed, then silence.
  for (auto* ws : {&a, &b}) {
    for (int i = 0; i < 2; ++i) {
      auto m = ws->readMessage();
      EXPECT_EQ(m.opcode, opcode::kText);
      EXPECT_EQ(m.data, kAddedController);
    }
  }
  EXPECT_TRUE(a.expectNoMessage(300ms));
  EXPECT_TRUE(b.expectNoMessage(0ms));
}

TEST_F(Feeds, FeedOpenedAfterARegistrationGetsNothingForIt) {
  auto early = WebSocket::connect("/noti");
  ASSERT_TRUE(early.upgraded());
  ASSERT_EQ(registerController().status, 200);
  // The broadcast has been made once the open feed has it.
  EXPECT_EQ(early.readMessage().data, kAddedController);
  auto late = WebSocket::connect("/noti");
  ASSERT_TRUE(late.upgraded());
  // Has to be checked before the next registration, whose message would look the same as a late
  // copy of the first.
  EXPECT_TRUE(late.expectNoMessage(300ms));
  ASSERT_EQ(registerController().status, 200);
  EXPECT_EQ(late.readMessage().data, kAddedController);
  EXPECT_EQ(early.readMessage().data, kAddedController);
  EXPECT_TRUE(late.expectNoMessage(300ms));
}

// A feed client that takes almost nothing in: the smallest receive buffer and
// a small segment size, which keeps the server's send buffer for this
// connection small too, so the server's writes block after some hundreds of
// messages while the test never reads. Made by hand because both options must
// be set before connecting.
Stream connectStalling(std::string_view path) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.isOpen()) throw Failure(std::string("socket: ") + std::strerror(errno));
  // The system raises this 1 to its own minimum, which gives the smallest buffer to be had.
  int tiny = 1;
  int segment = 300;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Done while the socket still blocks: a non-blocking connect would return at once with "in
  // progress" and be taken for a failure. The switch to non-blocking comes after it.
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw Failure(std::string("connect: ") + std::strerror(errno));
  }
  ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
  Stream stream(std::move(socket));
  stream.socket().sendAll(WebSocket::handshakeRequest(path));
  // Reads up to the blank line, because the test later parses what is in the stream's buffer as
  // frames from its first byte.
  auto head = stream.readUntil("\r\n\r\n", Deadline(kTimeout));
  if (!head.starts_with("HTTP/1.1 101 ")) throw Failure("no upgrade: " + head);
  return stream;
}

TEST_F(Feeds, StalledFeedDoesNotHoldUpRegistrations) {
  auto stalled = connectStalling("/noti");
  auto healthy = WebSocket::connect("/noti");
  ASSERT_TRUE(healthy.upgraded());

  // Fill the stalled connection with cheap broadcasts (an address update for
  // a name that no service has changes no row, and broadcasts before it
  // replies) until replies show the broadcast waiting for the full queue.
  Http http(kPort, 10s);
  // Ends up as the exact number of updates sent, which the healthy feed's check and the final
  // count both depend on.
  int updates = 0;
  int slowInARow = 0;
  // Two slow replies in a row are asked for, so that one hiccup is not taken for a full queue. The
  // limits on count and time end the loop without failing; if the feed never stalled, the last
  // check of the test reports it.
  for (Deadline d(60s); slowInARow < 2 && updates < 20000 && !d.passed(); ++updates) {
    auto start = Clock::now();
    auto r = http.request("PUT", "/services", {}, R"({"name":"nobody","addr":"127.0.0.1:9"})");
    auto took = Clock::now() - start;
    ASSERT_EQ(r.status, 200) << r.body;
    // The promise under test: a stalled feed may delay a request, but by less than 3 s.
    ASSERT_LT(took, 3s) << "update " << updates;
    // One quick reply starts the count again: 600 ms, 20 ms, 700 ms leaves it at 1.
    slowInARow = took >= 500ms ? slowInARow + 1 : 0;
  }
  // Sent while the queue is full, as `post` calls with the same bound on time. Their text differs
  // from the updates', which lets the order be checked below.
  constexpr int kRegistrations = 3;
  for (int i = 0; i < kRegistrations; ++i) {
    auto start = Clock::now();
    auto r = http.request("POST", "/controllers", {}, R"({"cname":"while stalled"})");
    auto took = Clock::now() - start;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_LT(took, 3s) << "registration " << i;
  }

  // The healthy feed got every message in order.
  const std::string kUpdated = "{\"Msg\":\"Update Service\"}\n";
  for (int i = 0; i < updates + kRegistrations; ++i) {
    // The first `updates` messages are the updates and the last three the registrations. A lost,
    // repeated or swapped message at the border shows as the wrong text.
    ASSERT_EQ(healthy.readMessage().data, i < updates ? kUpdated : kAddedController)
        << "message " << i;
  }
  EXPECT_TRUE(healthy.expectNoMessage(300ms));

  // The stalled one, drained at last, lost some: it had stalled.
  for (Deadline d(30s); !d.passed();) {
    // Reads until 500 ms pass without data or the connection ends, so the buffer then holds all
    // that was still on its way.
    if (stalled.fill(Deadline(500ms)) != Stream::Fill::Data) break;
  }
  std::string_view got = stalled.buffer();
  std::size_t delivered = 0;
  while (!got.empty()) {
    ASSERT_GE(got.size(), 2u);
    // Both messages are short (25 and 27 bytes), so the second byte of an unmasked frame is the
    // length itself.
    const std::size_t length = static_cast<unsigned char>(got[1]);
    // 0x81 is FIN with the text opcode: each message has to come whole, in a single frame.
    ASSERT_EQ(got[0], '\x81') << "frame " << delivered;
    ASSERT_LE(length, 125u);
    // Fails on a frame cut off at the end, so what was lost has to be whole messages and not parts
    // of one.
    ASSERT_GE(got.size(), 2 + length);
    const auto payload = got.substr(2, length);
    ASSERT_TRUE(payload == kUpdated || payload == kAddedController) << payload;
    // Moves on by the two header bytes and the payload, 27 bytes for an update and 29 for a
    // registration.
    got.remove_prefix(2 + length);
    ++delivered;
  }
  EXPECT_GT(delivered, 0u);
  // Fewer than were sent means that messages for this feed were given up while it stalled, which
  // is what kept the requests above from waiting longer.
  EXPECT_LT(delivered, static_cast<std::size_t>(updates + kRegistrations))
      << "the feed never stalled";
}

}  // namespace
}  // namespace e2e
