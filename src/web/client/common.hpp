#pragma once

// What the files of the forwarding client share: its limits and the texts
// of read failures. Private to the client room.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web::client_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

inline constexpr auto kConnectLimit = std::chrono::seconds(30);
inline constexpr int kKeepAliveSeconds = 30;
inline constexpr auto kIdleLimit = std::chrono::seconds(90);
inline constexpr std::size_t kIdleTotal = 100;
// As many as in all: with fewer, forwards beyond them dial and close, and
// the closed sockets wait in TIME_WAIT until the local ports run out.
inline constexpr std::size_t kIdlePerAddress = 100;
inline constexpr int kMaxRequests = 10;
inline constexpr std::size_t kBufferSize = 32 * 1024;
// Room for the first read of an answer: a head and a short body come in one.
inline constexpr std::size_t kHeadRead = 8 * 1024;
// Turns given to other work on the thread before an answer's head is read.
inline constexpr int kHeadPasses = 2;
inline constexpr std::uint32_t kHeaderLimit = 1024 * 1024 + 4096;
// Bytes of a redirect's body read so that its connection can be reused.
inline constexpr std::size_t kDrainLimit = 4096;
// Interim (1xx) answers taken before the final one.
inline constexpr int kMaxInformational = 5;

std::string lowerText(std::string text);

// The cause of a failed read of an answer, as the exchange's error names it.
std::string readCause(const boost::system::error_code& ec);

}  // namespace web::client_detail
