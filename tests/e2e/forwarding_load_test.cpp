// Forwarding under load and in both directions at once, against the real
// binary: service connections are kept for the next callers, and a
// service's answer reaches the caller while the request body still goes up.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"
#include "support/service_suite.hpp"

namespace e2e {
namespace {

constexpr std::string_view kSid = "7c1d2e3f-4a5b-4e6f-9a7b-3f2b8c1e5d4a";
constexpr std::size_t kCallers = 64;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPiece = 64 << 10;

std::string at(std::string_view rest) {
  return "/services/" + std::string(kSid) + std::string(rest);
}

// Byte i of a generated body; a period that no piece size divides, so a
// lost or repeated piece shows.
char patternByte(std::size_t i) { return static_cast<char>((i % 65521) * 131 >> 3); }

std::string patternPiece(std::size_t from, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t k = 0; k < size; ++k) out[k] = patternByte(from + k);
  return out;
}

#ifdef YM_SANITIZED
// The sanitizers' shadow memory and quarantine add their own tens of MiB;
// the bound still fails a server that holds the 64 MiB body.
constexpr long kRssBoundKiB = 160 << 10;
#else
constexpr long kRssBoundKiB = 64 << 10;
#endif

class ForwardingLoad : public ServiceSuite {
 protected:
  static void serve(const std::string& addr) { ServiceSuite::serve(kSid, addr); }
};

// Holds every request of a wave until the whole wave has arrived, so that
// each wave has kCallers forwards under way at once.
class Waves {
 public:
  void arrive() {
    std::unique_lock lock(mutex_);
    const std::size_t wave = arrived_++ / kCallers + 1;
    wake_.notify_all();
    wake_.wait_for(lock, 20s, [&] { return arrived_ >= wave * kCallers; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t arrived_ = 0;
};

std::vector<Response> wave(std::size_t number) {
  std::vector<Response> answers(kCallers);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&answers, number, i] {
      try {
        answers[i] = get(at("/w" + std::to_string(number) + "/" + std::to_string(i)));
      } catch (const Failure& f) {
        answers[i].status = -1;
        answers[i].body = f.what();
      }
    });
  }
  for (auto& c : callers) c.join();
  return answers;
}

TEST_F(ForwardingLoad, ASecondWaveOf64ConcurrentForwardsDialsNone) {
  Waves waves;
  TinyService service([&](const ServiceRequest& r) {
    waves.arrive();
    return ServiceReply{.body = "at " + r.target};
  });
  serve(service.addr());
  for (std::size_t number = 1; number <= 2; ++number) {
    const auto answers = wave(number);
    for (std::size_t i = 0; i < kCallers; ++i) {
      EXPECT_EQ(answers[i].status, 200) << answers[i].body;
      EXPECT_EQ(answers[i].body, "at /w" + std::to_string(number) + "/" + std::to_string(i));
    }
    // The first wave needs a connection for each forward; the second finds
    // them all kept.
    EXPECT_EQ(service.connections(), kCallers) << "after wave " << number;
  }
  EXPECT_EQ(service.requests().size(), 2 * kCallers);
}

// A caller that sends `size` bytes of the pattern as the body of a POST on
// a thread of its own, so that the answer can be read meanwhile. It stops
// when told to, when the server stops taking bytes for good, or at the end.
class Uploader {
 public:
  Uploader(Socket& socket, std::size_t size) : socket_(socket), size_(size) {
    // Little in flight, so that what the server reads and drops after its
    // answer stays small.
    const int room = 256 << 10;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    socket_.sendAll("POST " + at("/up") + " HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Length: " +
                    std::to_string(size) + "\r\n\r\n");
    thread_ = std::thread([this] { run(); });
  }
  ~Uploader() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t sent() const { return sent_; }

 private:
  void run() {
    const std::string piece = patternPiece(0, kPiece + 65521);
    Deadline deadline(120s);
    while (sent_ < size_ && !stopping_ && !deadline.passed()) {
      pollfd p{socket_.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const std::size_t n = std::min(kPiece, size_ - sent_);
      const ssize_t k =
          ::send(socket_.fd(), piece.data() + sent_ % 65521, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (k <= 0) return;
      sent_ += static_cast<std::size_t>(k);
    }
  }

  Socket& socket_;
  const std::size_t size_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// A raw service on a thread of its own, for one connection.
class RawService {
 public:
  explicit RawService(std::function<void(Stream&)> serve)
      : thread_([this, serve = std::move(serve)] {
          try {
            Stream stream(listener_.accept(30s));
            if (stream.socket().isOpen()) serve(stream);
          } catch (const Failure&) {
            // The server went away; the test reports what the caller saw.
          }
        }) {}
  ~RawService() { thread_.join(); }

  std::string addr() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  Listener listener_;
  std::thread thread_;
};

// Reads a chunked body, handing each piece to `sink`.
void readChunked(Stream& stream, const Deadline& deadline,
                 const std::function<void(std::string_view)>& sink) {
  for (;;) {
    const auto line = stream.readUntil("\r\n", deadline);
    std::size_t size = std::stoull(line.substr(0, line.find_first_of(";\r")), nullptr, 16);
    if (size == 0) {
      while (stream.readUntil("\r\n", deadline) != "\r\n") {
      }
      return;
    }
    while (size > 0) {
      if (stream.buffer().empty() && stream.fill(deadline) != Stream::Fill::Data) {
        throw Failure("chunk cut short");
      }
      const std::size_t n = std::min(size, stream.buffer().size());
      sink(std::string_view(stream.buffer()).substr(0, n));
      stream.buffer().erase(0, n);
      size -= n;
    }
    if (stream.readExactly(2, deadline) != "\r\n") throw Failure("bad chunk end");
  }
}

struct Received {
  std::string status;
  std::size_t size = 0;
  bool intact = true;
};

// The caller's side: the answer's head and its chunked body, checked
// against the pattern piece by piece. A caller answered early stops sending
// (`early`) once the head is in.
Received readAnswer(Stream& stream, const Deadline& deadline, Uploader* early = nullptr) {
  Received got;
  const auto head = parseHead(stream.readUntil("\r\n\r\n", deadline));
  if (early != nullptr) early->stop();
  got.status = head.second;
  readChunked(stream, deadline, [&](std::string_view data) {
    for (std::size_t k = 0; k < data.size(); ++k) {
      if (data[k] != patternByte(got.size + k)) got.intact = false;
    }
    got.size += data.size();
  });
  return got;
}

TEST_F(ForwardingLoad, AnAnswerGivenBeforeTheUploadEndsReachesTheCallerWhole) {
  constexpr std::size_t kAnswer = 4 * kMiB;
  // Answers at once and closes once the answer has been taken, never having
  // read any of the body.
  RawService service([&](Stream& stream) {
    Deadline deadline(60s);
    stream.readUntil("\r\n\r\n", deadline);
    stream.socket().sendAll(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswer) + "\r\n\r\n", 30s);
    for (std::size_t sent = 0; sent < kAnswer; sent += kPiece) {
      stream.socket().sendAll(patternPiece(sent, kPiece), 30s);
    }
    stream.socket().shutdownWrite();
    // The system tells of no event for it: the send queue is looked at until
    // the server has acknowledged the whole answer.
    int queued = 1;
    while (queued > 0 && !deadline.passed() &&
           ::ioctl(stream.socket().fd(), SIOCOUTQ, &queued) == 0) {
      std::this_thread::sleep_for(1ms);
    }
    stream.socket().close();
  });
  serve(service.addr());
  Stream caller(Socket::connect());
  Uploader upload(caller.socket(), 64 * kMiB);
  const Received got = readAnswer(caller, Deadline(30s), &upload);
  upload.stop();
  EXPECT_EQ(got.status, "200");
  EXPECT_EQ(got.size, kAnswer);
  EXPECT_TRUE(got.intact);
  EXPECT_LT(upload.sent(), 64 * kMiB);
}

TEST_F(ForwardingLoad, AnUploadEchoedAsItIsReadComesBackWholeInBoundedMemory) {
  constexpr std::size_t kSize = 64 * kMiB;
  // Sends back each piece of the body as it reads it, before reading on.
  RawService service([&](Stream& stream) {
    Deadline deadline(120s);
    stream.readUntil("\r\n\r\n", deadline);
    stream.socket().sendAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 30s);
    char line[24];
    readChunked(stream, deadline, [&](std::string_view data) {
      std::snprintf(line, sizeof line, "%zx\r\n", data.size());
      stream.socket().sendAll(std::string(line) + std::string(data) + "\r\n", 30s);
    });
    stream.socket().sendAll("0\r\n\r\n", 30s);
  });
  serve(service.addr());
  Stream caller(Socket::connect());
  Uploader upload(caller.socket(), kSize);
  const Received got = readAnswer(caller, Deadline(120s));
  upload.stop();
  EXPECT_EQ(got.status, "200");
  EXPECT_EQ(got.size, kSize);
  EXPECT_TRUE(got.intact);
  EXPECT_EQ(upload.sent(), kSize);
  EXPECT_LT(server_->peakRssKiB(), kRssBoundKiB);
}

}  // namespace
}  // namespace e2e
