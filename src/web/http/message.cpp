#include "web/http/message.hpp"
#include "base/ascii.hpp"
#include "web/http/kept_body.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace web {

boost::asio::awaitable<void> Request::clientGone() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<base::Error> Response::writeKept(std::shared_ptr<const KeptBody> body) {
  co_return co_await write(body->bytes);
}

void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return base::equalsIgnoreCase(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Keep the field where it was first set; drop the later ones.
  first->second.assign(value);
  fields_.erase(
      std::remove_if(std::next(first), fields_.end(),
                     [&](const auto& f) { return base::equalsIgnoreCase(f.first, name); }),
      fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return base::equalsIgnoreCase(f.first, name); }),
      fields_.end());
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return base::equalsIgnoreCase(f.first, name); });
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::equalsIgnoreCase(f.first, name)) return f.second;
  }
  return {};
}

}  // namespace web
