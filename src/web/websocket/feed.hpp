#pragma once

// One open WebSocket feed: it sends the messages it is offered, one waiting
// at most, and reads what the client sends while it waits, answering pings
// and closes. Everything but construction and run() happens on the feed's
// own I/O thread, without a lock.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "web/websocket/frame_reader.hpp"

namespace web {

struct TakenConnection;

// One text message as it goes on the wire, framed once for every feed that
// sends it: frames of at most 1024 payload bytes, the first a text frame,
// the others continuations.
struct FramedMessage {
  std::string bytes;
  // Bytes of each frame but the last (header and payload); 0 when the
  // message is one frame.
  std::size_t frameStride = 0;
};
using Message = std::shared_ptr<const FramedMessage>;

Message frameText(std::string_view payload);

class Feed : public std::enable_shared_from_this<Feed> {
 public:
  enum class Offer : std::uint8_t { taken, full, ended };
  // Gives the message to send when the feed gets to it (the discovery
  // feed's current list).
  using Latest = Message (*)();

  explicit Feed(std::unique_ptr<TakenConnection> raw);
  ~Feed();  // closes the connection
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Holds `message` as the one waiting to be sent after the one being
  // written; full when one waits already. Sends nothing by itself: flush().
  Offer offer(Message message);
  // offer() and flush() in one: a feed with nothing under way writes a
  // one-frame message straight from `message`'s bytes and keeps a
  // reference only when the socket does not take all of it at once.
  Offer send(const Message& message);
  // Ask the processor for the feed's state (prefetchState) and then, once
  // that is in, its socket's (prefetchSocket), a few feeds ahead of a
  // send() to each: a send is a system call long enough to hide the loads.
  void prefetchState() const;
  void prefetchSocket() const;
  // The next message will be latest() as it is when the feed gets to it; a
  // feed asked several times while busy sends the latest once.
  void refresh(Latest latest);
  // Starts writing what waits, unless a write is under way (it goes on
  // after that one by itself).
  void flush();
  // Ends the feed with close 1001 after the frames of the message being
  // written; no other message is sent.
  void goAway();
  bool ended() const { return ended_; }

  // Reads the client's frames until the feed ends, and returns why: empty
  // when a close frame ended it (the client's or ours), else the failure
  // ("read: End of file", "write: Broken pipe").
  boost::asio::awaitable<base::Error> run();

 private:
  struct Linger;
  enum class Drained : std::uint8_t { wait, more, ended };

  Drained readAvailable();
  void take(std::string_view bytes);
  void queueControl(std::uint8_t opcode, std::string_view payload);
  void startClosing(std::uint16_t code);
  void startLinger();
  void pump();
  bool writeNow(std::string_view bytes, std::size_t& done);
  void writeLater(std::string_view bytes, bool control);
  void written(std::size_t n);
  void controlSent();
  void finish(base::Error failure);

  std::unique_ptr<TakenConnection> raw_;
  ws::FrameReader reader_;
  Message current_;  // being written; sent_ bytes of it are out
  std::size_t sent_ = 0;
  Message waiting_;
  Latest latest_ = nullptr;  // set: the next message is its result
  std::string control_;      // a pong or close frame to go out between messages
  std::string controlOut_;   // the one being written
  std::unique_ptr<Linger> linger_;
  base::Error failure_;
  bool writing_ = false;  // an asynchronous write is under way
  bool writingControl_ = false;
  bool discard_ = false;  // the client broke the protocol: its bytes are not read
  bool closing_ = false;  // a close frame is queued or sent: no more messages
  bool closeSent_ = false;
  bool peerClosed_ = false;  // the client's close frame has come
  bool ended_ = false;
};

}  // namespace web
