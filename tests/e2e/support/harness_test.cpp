// The harness checked against itself: the HTTP client against the tiny
// service, the WebSocket client against a hand-driven peer, the docker stand-in
// and the process runner. None of these needs the server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "e2e.hpp"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(HarnessHttp, KeepsOneConnectionAndFramesBodiesBothWays) {
  TinyService service;
  Http http(service.port());
  auto first = http.request("POST", "/a?b=1", {{"X-Test", "yes"}}, "hello");
  // The empty piece must not end the body early: in chunked coding a chunk of size zero is the
  // terminator, so "cde" would be lost.
  auto second = http.requestChunked("PUT", "/c", {}, {"ab", "", "cde"});
  EXPECT_EQ(first.status, 200);
  // The service's default answer repeats method, target and body, so one string shows what arrived
  // and what came back.
  EXPECT_EQ(first.body, "POST /a?b=1\nhello");
  EXPECT_EQ(first.framing, Framing::Length);
  EXPECT_EQ(second.body, "PUT /c\nabcde");
  // Two requests over one connection show that the client found the exact end of the first answer
  // and kept the socket.
  EXPECT_EQ(service.connections(), 1u);

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-test"), "yes");
  EXPECT_EQ(seen[0].header("Content-Length"), "5");
  EXPECT_FALSE(seen[0].chunked);
  EXPECT_TRUE(seen[1].chunked);
  EXPECT_EQ(seen[1].body, "abcde");
  // A chunked message must not carry a length as well, or its framing would be ambiguous.
  EXPECT_FALSE(seen[1].headers.has("Content-Length"));
}

TEST(HarnessHttp, DecodesChunkedAndGzipAnswersAndSeesRedirects) {
  TinyService service([](const ServiceRequest& r) {
    if (r.target == "/moved") return ServiceReply::redirect(302, "/there");
    // Each answer other than the redirect has a 70003-byte body before any compression, and two
    // cookie headers whose names differ only in case, so a lookup has to return both in order.
    return ServiceReply{.headers = {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}},
                        .body = std::string(70000, 'x') + "end",
                        .gzip = r.target == "/gz",
                        .chunked = true};
  });
  Http http(service.port());
  auto plain = http.request("GET", "/");
  EXPECT_EQ(plain.framing, Framing::Chunked);
  EXPECT_EQ(plain.body, std::string(70000, 'x') + "end");
  EXPECT_THAT(plain.headers.all("SET-COOKIE"), ElementsAre("a=1", "b=2"));

  auto zipped = http.request("GET", "/gz");
  EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
  // The client hands over the body still compressed; an independent gzip program restores it for
  // comparison with the plain answer.
  auto unzipped = run({"gzip", "-dc"}, zipped.body);
  EXPECT_EQ(unzipped.status, 0) << unzipped.err;
  EXPECT_EQ(unzipped.out, plain.body);

  // The client returns the redirect itself and does not follow it to "/there".
  auto moved = http.request("GET", "/moved");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("Location"), "/there");
  EXPECT_EQ(moved.body, "");
}

TEST(HarnessHttp, ReadsCloseDelimitedBodiesAndSeesTheClose) {
  Listener listener;
  std::thread peer([&] {
    Stream s(listener.accept());
    // The request is read to its blank line before answering, because closing a socket with unread
    // input can reset the connection and lose the answer.
    s.readUntil("\r\n\r\n", Deadline(kTimeout));
    // With neither a length nor chunks, only the close ends this body. It comes when the lambda
    // returns and s is destroyed.
    s.socket().sendAll("HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nuntil the end");
  });
  Http http(listener.port());
  auto r = http.request("GET", "/");
  peer.join();
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.framing, Framing::Close);
  EXPECT_EQ(r.body, "until the end");
  EXPECT_TRUE(http.waitClosed(1s));
}

TEST(HarnessHttp, StopsSendingWhenAnsweredEarly) {
  Listener listener;
  std::thread peer([&] {
    Stream s(listener.accept());
    // The peer takes 1000 bytes and then answers, leaving nearly all of the request unread.
    s.readExactly(1000, Deadline(kTimeout));
    s.socket().sendAll("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n");
    // The connection stays open until the client closes it, so that no reset can destroy the
    // answer before it is read.
    s.waitEnd(Deadline(kTimeout));
  });
  Http http(listener.port());
  // 64 << 20 is 67108864 bytes, far more than socket buffers usually hold. The send therefore
  // stalls, and the client has to notice the answer while it still has data to send.
  std::string huge(64 << 20, 'a');
  EXPECT_LT(http.sendRawUntilAnswered(huge), huge.size());
  EXPECT_EQ(http.readResponse().status, 431);
  // Closing comes before the join, since the peer is waiting for this end of the connection.
  http.stream().socket().close();
  peer.join();
}

TEST(HarnessHttp, ServiceClosesWhenAsked) {
  TinyService service([](const ServiceRequest&) { return ServiceReply{.close = true}; });
  Http http(service.port());
  // The header only announces the close; waitClosed() then checks that it really happens.
  EXPECT_EQ(http.request("GET", "/").header("Connection"), "close");
  EXPECT_TRUE(http.waitClosed());
}

TEST(HarnessWebSocket, AcceptValueOfTheStandardExample) {
  // The value is the base64 form of a SHA-1 digest over the key and a fixed GUID, so a slip in
  // either step changes the whole result.
  EXPECT_EQ(WebSocket::acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HarnessWebSocket, HandshakeEditsReplaceRemoveAndAdd) {
  // A matching name replaces the default header whatever its case, nullopt removes it, and an
  // unknown name is added. The second "Connection" joins the first edit instead of overwriting it,
  // which allows requests with repeated headers.
  auto text = WebSocket::handshakeRequest("/noti", {{"connection", "keep-alive, Upgrade"},
                                                    {"Sec-WebSocket-Key", std::nullopt},
                                                    {"Origin", "http://x"},
                                                    {"Connection", "second"}});
  auto head = parseHead(text);
  EXPECT_EQ(head.first, "GET");
  EXPECT_EQ(head.second, "/noti");
  EXPECT_THAT(head.headers.all("Connection"), ElementsAre("keep-alive, Upgrade", "second"));
  EXPECT_FALSE(head.headers.has("Sec-WebSocket-Key"));
  EXPECT_EQ(head.headers.get("Origin"), "http://x");
  EXPECT_EQ(head.headers.get("Sec-WebSocket-Version"), "13");
  EXPECT_TRUE(text.ends_with("\r\n\r\n"));
}

// A peer that upgrades, sends a message in two frames with the 16-bit length
// form and a 64-bit one-frame message, and echoes the first client frame back
// unmasked.
TEST(HarnessWebSocket, ReadsFramesAndSendsMaskedOnes) {
  Listener listener;
  std::string clientFrame;
  std::thread peer([&] {
    Stream s(listener.accept());
    Deadline deadline(kTimeout);
    auto head = parseHead(s.readUntil("\r\n\r\n", deadline));
    auto key = head.headers.get("Sec-WebSocket-Key").value_or("");
    std::string first = std::string(200, 'a');
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        WebSocket::acceptFor(key) + "\r\n\r\n";
    // A length byte of 0x7e (126) says that a 16-bit length follows, here 0x00c8 = 200. The
    // explicit size 4 is needed because the literal holds a zero byte.
    out += std::string("\x01\x7e\x00\xc8", 4) + first;  // text, no FIN, 200 bytes
    out += std::string("\x80\x03", 2) + "end";          // continuation, FIN
    // 0x7f (127) announces a 64-bit length, used here for just 2 bytes to exercise that form.
    out += std::string("\x81\x7f\x00\x00\x00\x00\x00\x00\x00\x02", 10) + "hi";
    // The upgrade answer and three frames go out together, so the client must keep any bytes it
    // reads beyond the handshake for its first message.
    s.socket().sendAll(out);
    auto b = s.readExactly(2, deadline);
    // The top bit is the mask flag and the low seven are the length. The 13-byte ping stays below
    // 126, so no longer length form has to be handled.
    std::size_t len = static_cast<unsigned char>(b[1]) & 0x7F;
    auto mask = s.readExactly(4, deadline);
    auto payload = s.readExactly(len, deadline);
    // Unmasking XORs each byte with the mask byte at its index modulo 4; byte 5 uses mask[1].
    for (std::size_t i = 0; i < len; ++i) payload[i] ^= mask[i % 4];
    clientFrame = b.substr(0, 1) + payload;
    // 0x8a is FIN with the pong opcode. The length byte has no mask flag, as frames from a server
    // must be unmasked.
    s.socket().sendAll(std::string("\x8a", 1) + static_cast<char>(payload.size()) + payload);
  });
  auto ws = WebSocket::connect("/feed", {}, kTimeout, listener.port());
  ASSERT_TRUE(ws.upgraded());
  EXPECT_EQ(ws.answer().header("Sec-WebSocket-Accept"), WebSocket::acceptFor(ws.key()));
  EXPECT_TRUE(ws.handshake().starts_with("HTTP/1.1 101 Switching Protocols\r\n"));

  auto m = ws.readMessage();
  EXPECT_EQ(m.opcode, opcode::kText);
  EXPECT_EQ(m.data, std::string(200, 'a') + "end");
  ASSERT_EQ(m.frames.size(), 2u);
  EXPECT_FALSE(m.frames[0].fin);
  EXPECT_EQ(m.frames[0].lengthBits, 16);
  EXPECT_EQ(m.frames[1].opcode, opcode::kContinuation);
  EXPECT_TRUE(m.frames[1].fin);
  EXPECT_FALSE(m.frames[1].masked);
  auto second = ws.readMessage();
  EXPECT_EQ(second.data, "hi");
  EXPECT_EQ(second.frames.at(0).lengthBits, 64);

  ws.ping("are you there");
  auto pong = ws.readMessage();
  peer.join();
  EXPECT_EQ(pong.opcode, opcode::kPong);
  EXPECT_EQ(pong.data, "are you there");
  // 0x89 is FIN with the ping opcode. It stands apart from the text because in "\x89are" the a
  // would be read as another hex digit.
  EXPECT_EQ(clientFrame, "\x89" + std::string("are you there"));
  EXPECT_TRUE(ws.waitClosed());
}

TEST(HarnessWebSocket, RefusalKeepsItsBodyAndSilenceIsSeen) {
  Listener listener;
  std::thread peer([&] {
    Stream s(listener.accept());
    s.readUntil("\r\n\r\n", Deadline(kTimeout));
    s.socket().sendAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 12\r\n\r\nBad Request\n");
    // Holding the connection open makes the later check one of silence and not of a closed socket.
    s.waitEnd(Deadline(kTimeout));
  });
  auto ws = WebSocket::connect("/noti", {}, kTimeout, listener.port());
  EXPECT_EQ(ws.status(), 400);
  EXPECT_EQ(ws.answer().body, "Bad Request\n");
  EXPECT_TRUE(ws.handshake().ends_with("\r\n\r\nBad Request\n"));
  EXPECT_TRUE(ws.expectNoMessage(50ms));
  // The peer returns once it sees this close, so the join must follow it.
  ws.close();
  peer.join();
}

TEST(HarnessDocker, RecordsArgumentsAndAnswersByRule) {
  DockerStub docker;
  docker.answer("container ls", "web x\nother y\n");
  docker.answer("container", "", 3, "no such thing\n");
  auto docker1 = joinPath(docker.dir(), "docker");
  auto ls = run({docker1, "container", "ls", "--format", "{{.Image}} {{.Names}}", "-a"});
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.out, "web x\nother y\n");
  // No rule names "container run", so the run falls back to "container" and exits with 3. The
  // space and backslash in the last argument must reach the record unchanged.
  auto started = run({docker1, "container", "run", "-d", "a name\\with"});
  EXPECT_EQ(started.status, 3);
  EXPECT_EQ(started.err, "no such thing\n");
  // With no rule for "version" and no default, the run is silent and succeeds. Its empty argument
  // is still recorded as an empty line.
  auto other = run({docker1, "version", ""});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, "");

  EXPECT_THAT(docker.invocations(),
              ElementsAre(ElementsAre("container", "ls", "--format", "{{.Image}} {{.Names}}", "-a"),
                          ElementsAre("container", "run", "-d", "a name\\with"),
                          ElementsAre("version", "")));
  EXPECT_TRUE(docker.path().starts_with(docker.dir() + ":"));
}

TEST(HarnessDocker, HeldRunsFinishOnRelease) {
  DockerStub docker;
  docker.answer("", "done\n");
  // The hold applies to "container run" while the output comes from the default rule, as each kind
  // of file is looked up separately.
  docker.hold("container run");
  RunResult held;
  std::thread t([&] { held = run({joinPath(docker.dir(), "docker"), "container", "run"}); });
  // EXPECT lets the test go on to release and join after a miss; returning here would destroy a
  // joinable thread and terminate the program.
  EXPECT_TRUE(docker.waitForInvocations(1));
  docker.release("container run");
  t.join();
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(held.out, "done\n");
}

TEST(HarnessProcess, ServerRunsInItsDirectoryWithItsEnvironment) {
  // The shell prints "unset" only if HTTP_PROXY is absent from its environment, while the
  // lower-case variable given here must get through.
  Server server({.env = {{"E2E_PROBE", "probe value"}, {"http_proxy", "http://127.0.0.1:9"}},
                 .program = "/bin/sh",
                 .args = {"-c",
                          "pwd; echo \"$E2E_PROBE|${HTTP_PROXY-unset}|$http_proxy\"; "
                          "echo oops >&2; exit 3"}});
  server.start();
  EXPECT_EQ(server.waitExit(), 3);
  // The program has already exited, so it can never become ready.
  EXPECT_FALSE(server.waitReady(1s));
  EXPECT_EQ(server.stdoutText(), server.dir() + "\nprobe value|unset|http://127.0.0.1:9\n");
  EXPECT_TRUE(server.waitForOutput("oops", 1s, Server::Output::Stderr));
  // The same text is sought in the other stream to show that the two are kept apart.
  EXPECT_FALSE(server.waitForOutput("oops", 100ms, Server::Output::Stdout));
}

TEST(HarnessProcess, KillEndsTheWholeProcessGroup) {
  // The shell starts a sleep in the background and records its pid. Killing the shell alone would
  // leave that sleep running for up to a minute.
  Server server({.program = "/bin/sh", .args = {"-c", "sleep 60 & echo $! > child.pid; wait"}});
  server.start();
  ASSERT_TRUE(server.waitForOutput("", 1s));
  for (Deadline d(kTimeout); !fileExists(server.path("child.pid")) && !d.passed();) {
    std::this_thread::sleep_for(5ms);
  }
  std::string pidText;
  // The redirection creates the file before echo fills it, so existence is not enough. The newline
  // shows that the number is complete and not cut short.
  for (Deadline d(kTimeout); pidText.find('\n') == std::string::npos && !d.passed();) {
    pidText = readFile(server.path("child.pid"));
  }
  pid_t child = std::stoi(pidText);
  EXPECT_TRUE(server.running());
  server.kill();
  // 128 + 9 = 137 is the shell's convention for death by SIGKILL. The zero wait requires that the
  // exit is already known when kill() returns.
  EXPECT_EQ(server.waitExit(0ms), 128 + SIGKILL);
  // The grandchild is gone, or a zombie waiting for its new parent.
  bool gone = false;
  for (Deadline d(kTimeout); !gone && !d.passed(); std::this_thread::sleep_for(5ms)) {
    std::string stat;
    try {
      // A vanished /proc entry makes readFile throw, which here means success.
      stat = readFile("/proc/" + std::to_string(child) + "/stat");
    } catch (const Failure&) {
      gone = true;
      break;
    }
    // The process name stands in parentheses and may contain some itself, so the last one is
    // sought. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
    auto close = stat.rfind(')');
    gone = close != std::string::npos && stat.substr(close + 2, 1) == "Z";
  }
  EXPECT_TRUE(gone);
}

TEST(HarnessProcess, StartRefusesWhileThePortIsTaken) {
  // While this listener holds the port, requests meant for the server would reach the wrong
  // socket, so start() has to throw and leave nothing running.
  Listener taken(kPort);
  Server server;
  EXPECT_THROW(server.start(), Failure);
  EXPECT_FALSE(server.running());
}

TEST(HarnessSql, QueriesAFile) {
  TempDir dir;
  auto db = dir.file("t.db");
  // Both statements run in one call, and the doubled quote is SQL's escape, so the stored text is
  // x'y.
  sqlQuery(db, "CREATE TABLE t (a text, b integer); INSERT INTO t VALUES ('x''y', 2), ('z', 3);");
  // Each row comes back as one string with its columns joined by a bar.
  EXPECT_THAT(sqlRows(db, "SELECT a, b FROM t ORDER BY b;"), ElementsAre("x'y|2", "z|3"));
  EXPECT_THROW(sqlQuery(db, "SELECT nope FROM t;"), Failure);
}

}  // namespace
}  // namespace e2e
