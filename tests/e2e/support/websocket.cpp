/*
 * Opens WebSocket connections over loopback TCP and converts between bytes, frames and messages.
 * connect() builds a request and hands it through connectRaw() to open(), which sends it and reads
 * the answer; frames follow only after a 101. Reading goes from readMessage() through readFrame()
 * to the stream's buffer, which the handshake uses too, so bytes arriving right behind the
 * answer's head become the first frame. Frames go out through clientFrame() and sendRaw(), under
 * the timeout given when the connection was opened.
 */
#include "websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace e2e {

namespace {

// Four characters for each started group of three bytes: 16 bytes give 24 characters, 20 give 28.
// EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
std::string base64(const unsigned char* data, int size) {
  std::string out(static_cast<std::size_t>(4 * ((size + 2) / 3)), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  return out;
}

std::string randomBytes(int size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), size) != 1) {
    throw Failure("RAND_bytes failed");
  }
  return bytes;
}

}  // namespace

std::string WebSocket::acceptFor(std::string_view key) {
  std::string text(key);
  // RFC 6455 fixes this GUID. The raw 20-byte digest is then encoded, not its hex form.
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, SHA_DIGEST_LENGTH);
}

std::string WebSocket::handshakeRequest(std::string_view path, const HeaderEdits& edits) {
  auto nonce = randomBytes(16);
  HeaderList lines = {
      {"Host", "127.0.0.1:" + std::to_string(kPort)},
      {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", base64(reinterpret_cast<const unsigned char*>(nonce.data()), 16)},
      {"Sec-WebSocket-Version", "13"},
  };
  // A default line takes at most one edit. Two edits of Host, to a and then b, turn the default
  // into a and append b as a second line; a removal followed by a value drops the default and
  // sends the value at the end.
  std::vector<bool> replaced(lines.size(), false);
  std::vector<bool> removed(lines.size(), false);
  HeaderList extra;
  for (const auto& [name, value] : edits) {
    bool matched = false;
    for (std::size_t i = 0; i < lines.size() && !matched; ++i) {
      if (replaced[i] || removed[i] || !equalsIgnoreCase(lines[i].first, name)) continue;
      matched = true;
      if (value) {
        lines[i] = {name, *value};
        replaced[i] = true;
      } else {
        removed[i] = true;
      }
    }
    if (!matched && value) extra.emplace_back(name, *value);
  }
  std::string out = "GET " + std::string(path) + " HTTP/1.1\r\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!removed[i]) out += lines[i].first + ": " + lines[i].second + "\r\n";
  }
  for (const auto& [n, v] : extra) out += n + ": " + v + "\r\n";
  return out + "\r\n";
}

WebSocket WebSocket::connect(std::string_view path, const HeaderEdits& edits, Duration timeout,
                             std::uint16_t port) {
  return connectRaw(handshakeRequest(path, edits), timeout, port);
}

WebSocket WebSocket::connectRaw(std::string_view bytes, Duration timeout, std::uint16_t port) {
  std::string key;
  // Takes the key back out of the bytes to be sent, so key() also fits a request the caller has
  // altered.
  auto head = parseHead(bytes.substr(0, bytes.find("\r\n\r\n")));
  if (auto sent = head.headers.get("Sec-WebSocket-Key")) key = *sent;
  return open(bytes, std::move(key), timeout, port);
}

// The timeout starts afresh for connecting, for sending and for the answer. A refusal is returned
// like an upgrade; Failure means a timeout, a socket error or an unreadable answer.
WebSocket WebSocket::open(std::string_view bytes, std::string key, Duration timeout,
                          std::uint16_t port) {
  WebSocket ws;
  ws.timeout_ = timeout;
  ws.key_ = std::move(key);
  ws.stream_ = Stream(Socket::connect(port, timeout));
  ws.stream_.socket().sendAll(bytes, timeout);
  Deadline deadline(timeout);
  // The head, up to its empty line; a server that closes without a word
  // leaves status 0.
  auto& buffer = ws.stream_.buffer();
  while (buffer.find("\r\n\r\n") == std::string::npos) {
    auto got = ws.stream_.fill(deadline);
    if (got == Stream::Fill::Timeout) throw Failure("timed out waiting for the handshake answer");
    if (got == Stream::Fill::Ended) {
      ws.handshake_ = std::exchange(buffer, {});
      return ws;
    }
  }
  auto headText = ws.stream_.readUntil("\r\n\r\n", deadline);
  ws.handshake_ = headText;
  auto head = parseHead(headText);
  ws.answer_.version = head.first;
  try {
    ws.answer_.status = std::stoi(head.second);
  } catch (const std::exception&) {
    throw Failure("malformed handshake answer: " + headText);
  }
  ws.answer_.reason = head.third;
  ws.answer_.headers = std::move(head.headers);
  // After a 101 the bytes behind the head are frames and must stay in the buffer. Any other answer
  // has its body read as HTTP, up to the close when no length is given.
  if (ws.answer_.status != 101) {
    ws.answer_.body = readBody(ws.stream_, ws.answer_.headers, true, deadline, &ws.answer_.framing,
                               &ws.answer_.trailers);
    ws.handshake_ += ws.answer_.body;
  }
  return ws;
}

Frame WebSocket::readFrame(Duration timeout) {
  Deadline deadline(timeout);
  auto start = stream_.readExactly(2, deadline);
  Frame f;
  auto b0 = static_cast<unsigned char>(start[0]);
  auto b1 = static_cast<unsigned char>(start[1]);
  f.fin = (b0 & 0x80) != 0;
  f.rsv = static_cast<std::uint8_t>((b0 >> 4) & 0x7);
  f.opcode = static_cast<std::uint8_t>(b0 & 0x0F);
  f.masked = (b1 & 0x80) != 0;
  std::uint64_t length = b1 & 0x7F;
  // 126 and 127 announce a big-endian length in the next 2 or 8 bytes: 126, 0x01, 0x00 means 256.
  // A longer form than needed is accepted, and lengthBits shows which one came.
  if (length == 126 || length == 127) {
    f.lengthBits = length == 126 ? 16 : 64;
    auto ext = stream_.readExactly(length == 126 ? 2 : 8, deadline);
    length = 0;
    for (char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
  }
  std::string mask;
  if (f.masked) mask = stream_.readExactly(4, deadline);
  // Checked before the payload is read, so a wild length fails at once instead of filling memory
  // until the deadline.
  if (length > (std::uint64_t{1} << 30)) throw Failure("frame too long for a test");
  f.payload = stream_.readExactly(static_cast<std::size_t>(length), deadline);
  if (f.masked) {
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
  }
  return f;
}

Message WebSocket::readMessage(Duration timeout) {
  Deadline deadline(timeout);
  Message m;
  for (;;) {
    // Each frame gets only what is left of the message's deadline, so a run of pings cannot
    // stretch the wait.
    auto f = readFrame(Duration(deadline.pollMs()));
    bool control = (f.opcode & 0x8) != 0;
    if (control && m.frames.empty()) {
      m.opcode = f.opcode;
      m.data = f.payload;
      m.frames.push_back(std::move(f));
      return m;
    }
    if (control) {
      m.frames.push_back(std::move(f));  // interleaved; not part of the data
      continue;
    }
    // The first data frame must not be a continuation, and each later one must be. Text without
    // FIN, a ping, then a continuation with FIN give three frames, the text opcode and the
    // payloads of the two data frames.
    if (m.frames.empty() == (f.opcode == opcode::kContinuation)) {
      throw Failure("unexpected frame opcode " + std::to_string(f.opcode));
    }
    if (m.frames.empty()) m.opcode = f.opcode;
    m.data += f.payload;
    bool fin = f.fin;
    m.frames.push_back(std::move(f));
    if (fin) return m;
  }
}

bool WebSocket::expectNoMessage(Duration duration) {
  // Bytes left over from an earlier read already count as a message. Those arriving during the
  // wait stay buffered for the next read.
  if (!stream_.buffer().empty()) return false;
  return stream_.fill(Deadline(duration)) == Stream::Fill::Timeout;
}

bool WebSocket::waitClosed(Duration timeout) { return stream_.waitEnd(Deadline(timeout)); }

// Only the opcode is cut to four bits; nothing else is checked, so a test can build unknown
// opcodes or overlong control frames.
std::string WebSocket::clientFrame(std::uint8_t op, std::string_view payload, bool fin) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0x00) | (op & 0x0F));
  auto size = payload.size();
  // Picks the shortest form that fits: 125 bytes use the 7-bit field, 126 are written as 126,
  // 0x00, 0x7E, and 65536 need the 8-byte form. The 0x80 is the mask bit.
  if (size <= 125) {
    out += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  }
  auto mask = randomBytes(4);
  out += mask;
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

void WebSocket::sendFrame(std::uint8_t op, std::string_view payload, bool fin) {
  sendRaw(clientFrame(op, payload, fin));
}

void WebSocket::sendRaw(std::string_view bytes) { stream_.socket().sendAll(bytes, timeout_); }

void WebSocket::sendClose(std::uint16_t code, std::string_view reason) {
  std::string payload;
  // The code goes high byte first: 1000 is sent as 0x03, 0xE8.
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  sendFrame(opcode::kClose, payload);
}

}  // namespace e2e
