#pragma once

// The answer to a listing, kept with the list it was made from: while the
// store hands out the same kept list, or an equal one, it is not made again.
// Writing records costs far more than comparing them. The body is kept as
// the server sends it (with its content type), so answers share it.
//
// Each I/O thread also keeps a copy of its own, good for as long as the file
// shows the stamp it was made at: answering from it touches nothing that
// another thread writes (no lock, no shared count).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/http/kept_body.hpp"

namespace router {

struct ListAnswer {
  std::string printed;                        // standard output's lines, empty for none
  std::shared_ptr<const web::KeptBody> body;  // the JSON, its line break included
};

template <class R>
class ListAnswers {
 public:
  using List = std::shared_ptr<const std::vector<R>>;

  // The answer to `list`; `make(list, answer)` fills a new one.
  template <class Make>
  std::shared_ptr<const ListAnswer> get(const List& list, Make&& make) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (answer_ && list_ == list) return answer_;
      if (answer_ && *list_ == *list) {
        list_ = list;  // the next call with this list compares nothing
        return answer_;
      }
    }
    auto fresh = std::make_shared<ListAnswer>();
    make(*list, *fresh);
    std::lock_guard<std::mutex> guard(mutex_);
    list_ = list;
    answer_ = fresh;
    return fresh;
  }

  // This thread's copy, when it was made at file stamp `now`.
  std::shared_ptr<const ListAnswer> mine(std::optional<std::uint32_t> now) const {
    const Mine& m = slot();
    if (!now || m.owner != this || m.stamp != *now) return nullptr;
    return m.answer;
  }

  // Keeps a copy of `answer` for this thread, as the answer at file stamp `at`.
  void keepMine(std::uint32_t at, const ListAnswer& answer) const {
    auto copy = std::make_shared<ListAnswer>();
    copy->printed = answer.printed;
    copy->body = std::make_shared<const web::KeptBody>(answer.body->bytes);
    slot() = Mine{this, at, std::move(copy)};
  }

 private:
  struct Mine {
    const ListAnswers* owner = nullptr;
    std::uint32_t stamp = 0;
    std::shared_ptr<const ListAnswer> answer;
  };
  static Mine& slot() {
    thread_local Mine mine;
    return mine;
  }

  std::mutex mutex_;
  List list_;
  std::shared_ptr<const ListAnswer> answer_;
};

}  // namespace router
