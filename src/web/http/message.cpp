/*
 * Keeps header fields in slots that are reused from one answer to the next, and supplies default
 * behaviour for requests and responses. A field's text in fields_ and the facts derived from it in
 * shapes_ share an index, and size_ marks where the live fields end. Setting and adding write
 * through putName and putValue, which work out a shape again only when the text differs. Erasing
 * and clearing shrink the live range and leave the slots behind it for later fields.
 */
#include "web/http/message.hpp"
#include "base/ascii.hpp"
#include "web/http/kept_body.hpp"
#include "web/http/wire.hpp"

#include <algorithm>
#include <charconv>

namespace web {

boost::asio::awaitable<bool> Request::untilClientLeaves(boost::asio::awaitable<void> work) {
  // Nothing here watches the connection, so work that runs to its end gives false.
  co_await std::move(work);
  co_return false;
}

// `body` is taken by value, so this coroutine's share keeps the bytes alive while write() is
// suspended.
boost::asio::awaitable<base::Error> Response::writeKept(std::shared_ptr<const KeptBody> body) {
  co_return co_await write(body->bytes);
}

namespace {

// A name's or value's room past this is not kept for the next answer.
constexpr std::size_t kKeptText = 4096;

Headers::Kind kindOf(std::string_view name) {
  using Kind = Headers::Kind;
  // The length leaves one candidate at most, so a name costs no more than one comparison.
  switch (name.size()) {
    case 4:
      return base::equalsIgnoreCase(name, "Date") ? Kind::date : Kind::other;
    case 10:
      return base::equalsIgnoreCase(name, "Connection") ? Kind::connection : Kind::other;
    case 12:
      return base::equalsIgnoreCase(name, "Content-Type") ? Kind::contentType : Kind::other;
    case 14:
      return base::equalsIgnoreCase(name, "Content-Length") ? Kind::contentLength : Kind::other;
    case 17:
      return base::equalsIgnoreCase(name, "Transfer-Encoding") ? Kind::transferEncoding
                                                               : Kind::other;
    default:
      return Kind::other;
  }
}

bool hasLineBreak(std::string_view value) {
  for (const char c : value) {
    if (c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

std::size_t Headers::find(std::string_view name, std::size_t from) const {
  for (std::size_t i = from; i < size_; ++i) {
    if (base::equalsIgnoreCase(fields_[i].first, name)) return i;
  }
  return size_;
}

// A slot's text is compared before it is copied: unchanged, its shape stands.
void Headers::putName(std::size_t at, std::string_view name) {
  if (fields_[at].first == name) return;
  fields_[at].first.assign(name);
  shapes_[at].kind = kindOf(name);
  shapes_[at].token = wire::isToken(name);
}

void Headers::putValue(std::size_t at, std::string_view value) {
  if (fields_[at].second == value) return;
  fields_[at].second.assign(value);
  shapes_[at].clean = !hasLineBreak(value);
}

void Headers::append(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) {
    fields_.emplace_back();
    // putName and putValue skip empty text in a new slot as unchanged, so this shape must already
    // be right for it.
    shapes_.push_back(Shape{Kind::other, false, true});  // the shape of empty text
  }
  putName(size_, name);
  putValue(size_, value);
  ++size_;
}

// Removes the fields named `name` at `from` and after, keeping the order of the rest.
void Headers::eraseFrom(std::size_t from, std::string_view name) {
  std::size_t kept = from;
  for (std::size_t i = from; i < size_; ++i) {
    if (base::equalsIgnoreCase(fields_[i].first, name)) continue;
    if (kept != i) {
      // Swapped, not overwritten, so a dropped field's text and shape stay paired in a slot past
      // the end. Erasing A from A, B, A, C leaves B, C live with both A slots behind them.
      std::swap(fields_[kept], fields_[i]);
      std::swap(shapes_[kept], shapes_[i]);
    }
    ++kept;
  }
  size_ = kept;
}

boost::asio::awaitable<base::Error> Response::answerKept(std::shared_ptr<const KeptBody> body) {
  // Reads the body first, because the next line moves the pointer away.
  setKeptLength(headers(), *body);
  if (auto err = co_await writeKept(std::move(body))) co_return err;
  co_return co_await flush();
}

void setKeptLength(Headers& headers, const KeptBody& body) {
  // A 64-bit size has at most 20 digits, so the conversion fits.
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, body.bytes.size());
  headers.set("Content-Length", std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

void Headers::set(std::string_view name, std::string_view value) {
  const std::size_t first = find(name, 0);
  if (first == size_) {
    append(name, value);
    return;
  }
  // Keep the field where it was first set; drop the later ones.
  putValue(first, value);
  eraseFrom(first + 1, name);
}

void Headers::add(std::string_view name, std::string_view value) { append(name, value); }

void Headers::erase(std::string_view name) { eraseFrom(0, name); }

void Headers::clear() {
  for (std::size_t i = 0; i < size_; ++i) {
    if (fields_[i].first.capacity() > kKeptText) {
      // The swap gives the large buffer back. The shape must return to that of empty text with it,
      // or putName could later find equal text beside a stale shape.
      std::string().swap(fields_[i].first);
      shapes_[i].kind = Kind::other;
      shapes_[i].token = false;
    }
    if (fields_[i].second.capacity() > kKeptText) {
      std::string().swap(fields_[i].second);
      shapes_[i].clean = true;
    }
  }
  size_ = 0;
}

bool Headers::has(std::string_view name) const { return find(name, 0) != size_; }

std::string_view Headers::get(std::string_view name) const {
  const std::size_t i = find(name, 0);
  return i == size_ ? std::string_view() : std::string_view(fields_[i].second);
}

}  // namespace web
