#pragma once

// The queue types of the discovery registry (Asio-heavy: include only from
// the router's .cpp files).

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "router/discovery.hpp"

namespace router {

class ApprovalChan
    : public boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> {
 public:
  using basic_concurrent_channel::basic_concurrent_channel;
};

class DiscoveryChan : public boost::asio::experimental::concurrent_channel<void(
                          boost::system::error_code, std::string)> {
 public:
  using basic_concurrent_channel::basic_concurrent_channel;
};

}  // namespace router
