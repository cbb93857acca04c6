#pragma once

// One exchange on one connection: the request written, the answer's head
// read, its body read in pieces (gzip decoded), and the connection released
// to the pool or closed.

#include <zlib.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/client/answer_parser.hpp"
#include "web/client/client.hpp"
#include "web/client/common.hpp"
#include "web/client/pool.hpp"
#include "web/client/upload.hpp"
#include "web/client/url.hpp"

namespace web::client_detail {

using base::BodyRead;

struct Inflater {
  z_stream z{};
  bool ready = false;
  bool started = false;  // a compressed byte has arrived
  bool ended = false;    // the current gzip member is complete
  std::unique_ptr<Bytef[]> input{new Bytef[kBufferSize]};

  Inflater() { ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

class Answer final : public ClientAnswer {
 public:
  explicit Answer(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~Answer() override;

  int status() const override { return parser_ ? parser_->status() : 0; }
  std::optional<std::uint64_t> declaredLength() const override;

  // Not a coroutine itself, so that a piece costs only the frames of the read
  // below it, which Asio's per-thread cache recycles.
  asio::awaitable<BodyRead> readSome(std::span<char> buffer) override;
  void beforeWaiting(std::function<asio::awaitable<void>()> call) override {
    beforeWait_ = std::move(call);
  }

  asio::awaitable<void> finish() override;

  std::string_view location() const;

  // Writes the request and reads the answer's head; a body is sent chunked,
  // as it arrives, by a task of its own that goes on while the answer is
  // read. Returns the cause of a failure, empty on success; `answerBegun`
  // tells whether any byte of an answer had arrived.
  asio::awaitable<std::string> send(std::string_view head, base::BodySource* body, bool isHead,
                                    bool& answerBegun);

  // Reads and drops a little of the body, so that a short one leaves its
  // connection reusable.
  asio::awaitable<void> discard();

 private:
  enum class Framing { none, sized, chunked, untilClose };

  bool reusable() const;
  asio::awaitable<std::string> readHead(bool isHead, bool& answerBegun);
  asio::awaitable<boost::system::error_code> receiveHead();
  void beginBody();
  void fail(std::string cause);
  bool uploadFailed();
  std::size_t receiveNow(char* data, std::size_t size, boost::system::error_code& ec);
  asio::awaitable<std::size_t> receive(char* data, std::size_t size, boost::system::error_code& ec);
  std::size_t takeBuffered(char* data, std::size_t size);
  asio::awaitable<BodyRead> readRaw(char* data, std::size_t size);
  asio::awaitable<BodyRead> readChunked(char* data, std::size_t size);
  asio::awaitable<BodyRead> readInflated(std::span<char> out);

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Upload> upload_;  // while a request body is sent
  std::optional<AnswerParser> parser_;
  std::unique_ptr<Inflater> gzip_;
  std::function<asio::awaitable<void>()> beforeWait_;
  std::string failure_;  // once reading failed, every later read fails alike
  bool broken_ = false;  // the connection cannot carry another exchange
  Framing framing_ = Framing::none;
  std::uint64_t remaining_ = 0;  // of a sized body
  bool bodyDone_ = false;        // the answer's body has been read to its end
};

// The request line and headers: `absoluteForm` when sent to a proxy.
std::string requestHead(const Url& url, std::string_view method, bool absoluteForm, bool chunked,
                        bool gzip);

}  // namespace web::client_detail
