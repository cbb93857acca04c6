#pragma once

// The answer to a listing, kept with the list it was made from: while the
// store hands out the same kept list, or an equal one, it is not made again.
// Writing records costs far more than comparing them.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace router {

struct ListAnswer {
  std::string printed;  // standard output's lines, empty for none
  std::string json;     // the body, its line break included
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

 private:
  std::mutex mutex_;
  List list_;
  std::shared_ptr<const ListAnswer> answer_;
};

}  // namespace router
