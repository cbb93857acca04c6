#pragma once

// A blocking WebSocket client (RFC 6455) for the server's feeds: it makes the
// handshake (with headers changed at will, to provoke refusals), reads frames
// exactly as they arrive and sends masked frames as a client must.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "http.hpp"
#include "wire.hpp"

namespace e2e {

namespace opcode {
inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;
}  // namespace opcode

struct Frame {
  std::uint8_t opcode = 0;
  bool fin = false;
  std::uint8_t rsv = 0;  // the three RSV bits
  bool masked = false;
  int lengthBits = 7;  // the length form of the header: 7, 16 or 64 bits
  std::string payload;
};

// A data message reassembled from its frames, or a control frame on its own.
struct Message {
  std::uint8_t opcode = 0;
  std::string data;
  std::vector<Frame> frames;
};

// Changes to the default handshake headers: a value replaces the default of
// that name (a repeated name adds another line), std::nullopt removes it.
using HeaderEdits = std::vector<std::pair<std::string, std::optional<std::string>>>;

class WebSocket {
 public:
  // Sends the handshake for `path` to the server and reads the answer. The
  // defaults: Host 127.0.0.1:3000, Upgrade websocket, Connection Upgrade,
  // Sec-WebSocket-Key (random), Sec-WebSocket-Version 13.
  static WebSocket connect(std::string_view path, const HeaderEdits& edits = {},
                           Duration timeout = kTimeout, std::uint16_t port = kPort);
  // The handshake request connect() would send (to extend or break it).
  static std::string handshakeRequest(std::string_view path, const HeaderEdits& edits = {});
  // Sends `bytes` as the handshake and reads the answer.
  static WebSocket connectRaw(std::string_view bytes, Duration timeout = kTimeout,
                              std::uint16_t port = kPort);
  // The Sec-WebSocket-Accept value for a key.
  static std::string acceptFor(std::string_view key);
  // A frame as a client sends it: masked with a random key.
  static std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);

  // 101 after an upgrade; 0 when the server closed without any answer.
  int status() const { return answer_.status; }
  bool upgraded() const { return answer_.status == 101; }
  // The answer's bytes as received: the head, and the body of a refusal.
  const std::string& handshake() const { return handshake_; }
  const Response& answer() const { return answer_; }
  // The Sec-WebSocket-Key that was sent ("" when none).
  const std::string& key() const { return key_; }

  Frame readFrame(Duration timeout = kTimeout);
  // The next message: a text or binary message with its continuation frames,
  // or a single control frame. Throws Failure when none comes in time.
  Message readMessage(Duration timeout = kTimeout);
  // True when no byte arrives and the connection stays open for `duration`.
  bool expectNoMessage(Duration duration);
  // True when the server closes the connection within the timeout.
  bool waitClosed(Duration timeout = kTimeout);

  void sendFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
  void sendRaw(std::string_view bytes);
  void ping(std::string_view payload = {}) { sendFrame(opcode::kPing, payload); }
  void sendClose(std::uint16_t code = 1000, std::string_view reason = {});
  // Closes the TCP connection (no close frame).
  void close() { stream_.socket().close(); }

 private:
  WebSocket() = default;
  static WebSocket open(std::string_view bytes, std::string key, Duration timeout,
                        std::uint16_t port);

  Stream stream_;
  Response answer_;
  std::string handshake_;
  std::string key_;
  Duration timeout_ = kTimeout;
};

}  // namespace e2e
