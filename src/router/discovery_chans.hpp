#pragma once

// The queue types of the discovery registry (Asio-heavy: include only from
// the router's .cpp files).

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "router/discovery.hpp"

namespace web {
class Feed;
}

namespace router {

class ApprovalChan
    : public boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> {
 public:
  using basic_concurrent_channel::basic_concurrent_channel;
};

// Also holds, for use on its feed's thread only, the feed it wakes once the
// handshake is done, and whether the feed is to go away.
class DiscoveryChan : public boost::asio::experimental::concurrent_channel<void(
                          boost::system::error_code, std::string)> {
 public:
  using basic_concurrent_channel::basic_concurrent_channel;
  std::weak_ptr<web::Feed> feed;
  bool goAway = false;
};

}  // namespace router
