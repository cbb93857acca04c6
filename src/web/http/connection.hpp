#pragma once

// One connection's request cycle: the Request and Response that handlers
// see, over the socket the listener accepted. Private to the http room.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "web/http/message.hpp"
#include "web/http/request_parser.hpp"
#include "web/http/tracker.hpp"
#include "web/http/wire.hpp"

namespace web {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
// Body bytes held back before the head goes out without a Content-Length.
inline constexpr std::size_t kBufferLimit = 32 * 1024;
inline constexpr std::string_view kTakenOver = "web: the connection has been taken over";

// The system's reason as the network layer words it ("address already in use").
std::string reasonText(const boost::system::error_code& ec);
// "127.0.0.1:3000", "[::1]:3000".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// One connection: reads requests one after another and answers each. It is
// the Request and the Response of the request being served. Its thread's
// tracker knows what it waits for from its client.
class Connection final : public Request, public Response, private Tracked {
 public:
  // `stop` cancels what serve() awaits (the listener binds it to its task).
  Connection(boost::asio::ip::tcp::socket socket, const Handler& handler, Tracker& tracker,
             const Limits& limits, boost::asio::cancellation_signal& stop)
      : socket_(std::move(socket)),
        bodyEnded_(socket_.get_executor()),
        watchEnded_(socket_.get_executor()),
        stop_(stop),
        handler_(handler),
        tracker_(tracker),
        limits_(limits),
        accepted_(Clock::now()) {
    tracker_.add(*this);
  }
  ~Connection() { tracker_.remove(*this); }

  boost::asio::awaitable<void> serve();

  // Request
  std::string_view method() const override { return request_.method(); }
  std::string_view target() const override { return request_.target(); }
  std::string_view path() const override { return path_; }
  std::string_view rawQuery() const override { return target_.query; }
  bool hasQuery() const override { return target_.hasQuery; }
  unsigned version() const override { return request_.version(); }
  std::string_view header(std::string_view name) const override;
  bool hasHeader(std::string_view name) const override;
  std::vector<std::string_view> headerValues(std::string_view name) const override;
  bool hasBody() const override;
  boost::asio::awaitable<BodyRead> readSome(std::span<char> buffer) override;
  boost::asio::awaitable<bool> untilClientLeaves(boost::asio::awaitable<void> work) override;
  std::string remoteAddress() const override;

  // Response
  Headers& headers() override { return headers_; }
  void setStatus(int status) override;
  boost::asio::awaitable<base::Error> write(std::string_view bytes) override;
  boost::asio::awaitable<base::Error> writeKept(std::shared_ptr<const KeptBody> body) override;
  boost::asio::awaitable<base::Error> answerKept(std::shared_ptr<const KeptBody> body) override;
  boost::asio::awaitable<base::Error> flush() override;
  void breakOff() override { brokenOff_ = true; }
  std::pair<std::unique_ptr<TakenConnection>, base::Error> takeOver() override;

 private:
  boost::asio::awaitable<bool> readHead();
  bool keepAlive() const;
  bool onlyChunked() const;
  void beginRequest();
  void logHandlerFailure(const char* what) const;
  bool keep(std::shared_ptr<const KeptBody>& body);
  bool flushNow(base::Error& result);
  void composeHead(bool complete, std::string_view first, std::string_view type);
  boost::asio::awaitable<base::Error> send(std::string_view extra, bool last,
                                           std::string_view extraType = {});
  bool startSend(std::string_view extra, bool last, std::string_view extraType,
                 base::Error& result);
  bool sendNow(boost::system::error_code& ec);
  boost::asio::awaitable<base::Error> completeSend();
  base::Error endSend(const boost::system::error_code& ec);
  bool finishNow();
  boost::asio::awaitable<void> completeFinish();
  void endFinish(const base::Error& e);
  boost::asio::awaitable<void> endBrokenOff();
  boost::asio::awaitable<void> drainBody();
  boost::asio::awaitable<void> refuse(int status);
  boost::asio::awaitable<void> closeGracefully();
  void closeNow();
  void cut(Cut why) override;
  bool starting() override;
  void watchClient() override;
  boost::asio::awaitable<void> watch();
  void cancelWork();
  // The completion condition of a whole write: each partial write is
  // progress for the limit of a stalled answer.
  struct WriteProgress {
    Connection* c;
    std::size_t operator()(const boost::system::error_code& ec, std::size_t written) const {
      if (written > 0) c->tracker_.progress(*c);
      return ec ? 0 : 65536;
    }
  };
  WriteProgress writeProgress() { return WriteProgress{this}; }
  base::Error bodyError(const boost::system::error_code& ec);
  bool bodyDone() const { return sized_ ? sizedLeft_ == 0 : parser_->is_done(); }
  boost::asio::awaitable<BodyRead> readSized(std::span<char> out);
  std::size_t receiveNow(char* data, std::size_t size, boost::system::error_code& ec);

  boost::asio::ip::tcp::socket socket_;
  // Wakes the watch of the client once the handler has read the body to its end.
  boost::asio::steady_timer bodyEnded_;
  // The work of untilClientLeaves(), and the watch of its client (begun by
  // the tracker once the work has gone on for a while).
  boost::asio::steady_timer watchEnded_;
  boost::asio::cancellation_signal& stop_;
  boost::asio::cancellation_signal watchStop_;
  bool working_ = false;
  bool workCancelled_ = false;
  bool watching_ = false;
  const Handler& handler_;
  Tracker& tracker_;
  const Limits& limits_;
  const Clock::time_point accepted_;
  bool served_ = false;        // a request has been read
  bool keptAnswered_ = false;  // the last answer was a kept body
  boost::beast::flat_buffer buffer_;
  RequestHead request_;
  wire::HeadScanner scanner_;
  std::optional<RequestParser> parser_;
  wire::Target target_;
  std::string path_;
  std::string head_;
  std::string body_;  // answer bytes not sent yet
  // A kept body not sent yet, sent from where it lies; only ever alone,
  // with body_ empty.
  std::shared_ptr<const KeptBody> kept_;
  char chunkLine_[24] = {};
  // The gathered write under way: the head, the body, the chunk framing.
  static constexpr std::size_t kMaxParts = 6;
  std::array<boost::asio::const_buffer, kMaxParts> parts_;
  std::size_t partCount_ = 0;
  std::size_t payload_ = 0;  // body bytes in it
  base::Error overflow_;     // it was cut to the declared Content-Length

  // The request being served.
  bool expectContinue_ = false;
  // A body of known length is read past the parser, straight into the
  // caller's buffer; sizedLeft_ counts what is still to come.
  bool sized_ = false;
  std::uint64_t sizedLeft_ = 0;
  bool continueSent_ = false;
  base::Error readError_;
  // Its answer.
  Headers headers_;
  int status_ = 0;
  bool headMethod_ = false;
  bool headSent_ = false;
  bool bodyAllowed_ = true;
  bool chunked_ = false;
  bool takenOver_ = false;
  bool close_ = false;                     // close after this answer
  bool broken_ = false;                    // the socket failed: no goodbye
  bool brokenOff_ = false;                 // the handler's body broke off
  std::optional<std::uint64_t> declared_;  // Content-Length set by the handler
  std::uint64_t bodySent_ = 0;
  base::Error failure_;  // the first failed send, returned from then on
};

// Serves the connection's requests until it ends.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Handler& handler, Tracker& tracker,
                                             const Limits& limits,
                                             boost::asio::cancellation_signal& stop);

}  // namespace web
