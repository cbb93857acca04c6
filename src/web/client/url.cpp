/*
 * Takes URLs apart, resolves redirect targets and decides which hosts are reached without the
 * proxy. parseUrl() splits the text itself and leaves the authority to parseAuthorityKept(), which
 * answers from a small per-thread store or runs the full check. resolveLocation() lets Boost.URL
 * combine base and reference, then feeds the result back through parseUrl(), as
 * proxySettingsFrom() does with the proxy's address. The parsers return false with a reason on bad
 * input, while proxySettingsFrom() records the error in its result.
 */
#include "web/client/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <cstring>

namespace web::client_detail {
namespace {

// Plain ASCII ranges: the standard character functions depend on the locale and are undefined for
// negative char values.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
// Bytes that stand for themselves in a path, query or fragment.
bool isPathChar(char c) {
  // "%" and "#" are left out because their meaning depends on what surrounds them; strictTail()
  // decides on those.
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?';
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool escapeAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '%' && isHex(s[i + 1]) && isHex(s[i + 2]);
}

// The character at s[i] for an error text: a whole UTF-8 sequence when one
// starts there, else the single byte.
std::string_view charAt(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
  if (n > 1) {
    // A sequence cut off by the end of the text, or lacking a continuation byte, is shown as its
    // first byte alone.
    if (i + n > s.size()) return s.substr(i, 1);
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return s.substr(i, 1);
    }
  }
  return s.substr(i, n);
}

// Takes an empty text, or ":" followed by digits. A lone ":" passes as a port left out, and the
// number's range is not looked at.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The byte must come in unsigned: a negative char would index outside the table. 0xE9 becomes
// "%E9".
void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Percent-encodes the bytes of a path, query and fragment that a strict URL
// reader refuses (space, quotes, braces, non-ASCII, a stray "%"), keeping
// valid escapes and the first "#".
std::string strictTail(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool fragment = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // For a valid escape just the "%" is added here; its two digits pass as path characters in the
    // next rounds. "a b%20%" becomes "a%20b%20%25".
    if (isPathChar(c) || escapeAt(s, i)) {
      out += c;
    } else if (c == '#' && !fragment) {
      fragment = true;
      out += c;
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A URL reference made acceptable to Boost.URL: scheme and authority kept as
// they are (they are checked when the result is read), the rest made strict.
std::string strictReference(std::string_view ref) {
  std::size_t start = 0;
  std::size_t stop = ref.find_first_of(":/?#");
  // A colon ends a scheme if no "/", "?" or "#" comes before it: "a/b:c" is a path, "http:x" has a
  // scheme.
  if (stop != std::string_view::npos && stop > 0 && ref[stop] == ':' && isAlpha(ref[0])) {
    bool scheme = true;
    for (std::size_t i = 1; i < stop; ++i) {
      char c = ref[i];
      if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) scheme = false;
    }
    if (scheme) start = stop + 1;
  }
  if (ref.substr(start).starts_with("//")) {
    std::size_t end = ref.find_first_of("/?#", start + 2);
    start = end == std::string_view::npos ? ref.size() : end;
  }
  std::string out(ref.substr(0, start));
  out += strictTail(ref.substr(start));
  return out;
}

bool parseAuthority(std::string_view authority, Url& out, std::string& reason) {
  std::string_view hostport = authority;
  // The last "@" splits, so an earlier one lands in the userinfo and is refused there. Userinfo is
  // checked and then dropped: "u:p@h:80" goes on as "h:80" and is stored so in the authority.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (std::size_t i = 0; i < userinfo.size(); ++i) {
      char c = userinfo[i];
      if (isUnreserved(c) || isSubDelim(c) || c == ':' || escapeAt(userinfo, i)) continue;
      reason = "invalid userinfo";
      return false;
    }
    hostport = authority.substr(at + 1);
  }

  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      reason = "missing ']' in host";
      return false;
    }
    // The port is sought after the bracket, since the address has colons of its own.
    std::string_view colonPort = hostport.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      reason = "invalid port " + quoted(colonPort) + " after host";
      return false;
    }
  } else {
    // Only the last colon can start a port. An IPv6 address without brackets therefore leaves a
    // colon in the host part, which the loop below refuses.
    std::size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos && !validOptionalPort(hostport.substr(colon))) {
      reason = "invalid port " + quoted(hostport.substr(colon)) + " after host";
      return false;
    }
    std::string_view host = hostport.substr(0, colon);
    for (std::size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      if (c == '%') {
        if (!escapeAt(host, i)) {
          reason = "invalid URL escape " + quoted(host.substr(i, 3));
          return false;
        }
        i += 2;
        continue;
      }
      if (isUnreserved(c) || isSubDelim(c)) continue;
      reason = "invalid character " + quoted(charAt(host, i)) + " in host name";
      return false;
    }
  }

  // What passed the checks above is read by Boost.URL, which takes IP
  // literals apart and decodes a registered name.
  auto parsed = boost::urls::parse_authority(hostport);
  if (!parsed) {
    reason = "invalid host " + quoted(hostport);
    return false;
  }
  // "[::1]:8080" gives host "::1" without brackets, port "8080" and ipv6 true. The host is lowered
  // for later comparisons, while the authority keeps its spelling. Nothing in `out` is written
  // before all checks have passed.
  out.host = lower(parsed->host_address());
  out.port = std::string(parsed->port());
  out.ipv6 = parsed->host_type() == boost::urls::host_type::ipv6;
  out.authority = std::string(hostport);
  return true;
}

// The same few services are forwarded to over and over: what their
// authorities read as is kept per thread, so that checking and taking one
// apart is done once.
bool parseAuthorityKept(std::string_view authority, Url& out, std::string& reason) {
  struct Read {
    std::string given;      // the authority as it stood in the URL
    std::string authority;  // without userinfo
    std::string host, port;
    bool ipv6 = false;
  };
  constexpr std::size_t kKept = 8;
  constexpr std::size_t kLongest = 256;
  // Being per thread, the store needs no lock. Slots are filled in turn, so a ninth authority
  // overwrites the oldest of the eight.
  thread_local std::array<Read, kKept> kept;
  thread_local std::size_t used = 0;
  thread_local std::size_t next = 0;
  for (std::size_t i = 0; i < used; ++i) {
    const Read& r = kept[i];
    if (r.given != authority) continue;
    out.authority = r.authority;
    out.host = r.host;
    out.port = r.port;
    out.ipv6 = r.ipv6;
    return true;
  }
  if (!parseAuthority(authority, out, reason)) return false;
  // Failures are not kept, as a hit gives no reason, and long authorities are left out so that the
  // store stays small.
  if (authority.size() <= kLongest) {
    Read& r = kept[next];
    next = (next + 1) % kKept;
    if (used < kKept) ++used;
    r.given.assign(authority);
    r.authority = out.authority;
    r.host = out.host;
    r.port = out.port;
    r.ipv6 = out.ipv6;
  }
  return true;
}

// An IPv4 or IPv6 address in network order; `size` 4 or 16, 0 when `text`
// is no address.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

Ip parseIp(std::string_view text) {
  Ip ip;
  // inet_pton() wants a terminated string, hence the copy. The longest address text has 45
  // characters, so nothing valid is turned away.
  if (text.size() >= 64) return ip;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
    ip.size = 4;
  } else if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
    ip.size = 16;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.size = 4;
    }
  }
  return ip;
}

bool sameIp(const Ip& a, const Ip& b) {
  // Size 0 matches nothing, or two names that are no addresses would count as the same.
  return a.size != 0 && a.size == b.size &&
         std::memcmp(a.bytes.data(), b.bytes.data(), a.size) == 0;
}

// `entry` is "ADDRESS/BITS"; false when it is no such block or `ip` is outside.
bool inBlock(const Ip& ip, std::string_view entry, bool& isBlock) {
  // Tells two kinds of false apart: a valid block that does not hold `ip` is settled, while any
  // other entry may still be a name or address.
  isBlock = false;
  std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  Ip net = parseIp(entry.substr(0, slash));
  std::string_view bitsText = entry.substr(slash + 1);
  if (net.size == 0 || bitsText.empty() || bitsText.size() > 3) return false;
  unsigned bits = 0;
  for (char c : bitsText) {
    if (!isDigit(c)) return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  // A block written in IPv6 form over a mapped IPv4 range compares as IPv4.
  if (entry.substr(0, slash).find(':') != std::string_view::npos && net.size == 4) {
    if (bits < 96) return false;
    bits -= 96;
  }
  if (bits > net.size * 8) return false;
  isBlock = true;
  if (ip.size != net.size) return false;
  std::size_t whole = bits / 8;
  if (std::memcmp(ip.bytes.data(), net.bytes.data(), whole) != 0) return false;
  if (unsigned rest = bits % 8; rest != 0) {
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    if ((ip.bytes[whole] & mask) != (net.bytes[whole] & mask)) return false;
  }
  return true;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Spells the address in one form, with brackets restored and port 80 filled in, so that "h" and
// "h:80" give the same pool key. The 8 extra bytes cover brackets, colon and five digits.
std::string Url::hostPort() const {
  std::string out;
  out.reserve(host.size() + 8);
  if (ipv6) out += '[';
  out += host;
  if (ipv6) out += ']';
  out += ':';
  out += port.empty() ? std::string_view("80") : std::string_view(port);
  return out;
}

std::string Url::hostHeader() const {
  // A colon with no port after it is cut: "h:" is sent as "h".
  if (port.empty() && authority.ends_with(':')) return authority.substr(0, authority.size() - 1);
  return authority;
}

bool parseUrl(std::string_view text, Url& out, std::string& reason) {
  // Cleared first, so `text` must not point into `out`. After a failure `out` holds what was read
  // until then.
  out = Url{};
  out.text = std::string(text);
  std::string_view rest = text.substr(0, text.find('#'));
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      reason = "invalid control character in URL";
      return false;
    }
  }

  std::size_t i = 0;
  // Counts the characters that could form a scheme. They are one only if a colon follows;
  // otherwise `rest` stays whole and the scheme empty, as for "/a/b".
  while (i < rest.size() && (isAlpha(rest[i]) || (i > 0 && (isDigit(rest[i]) || rest[i] == '+' ||
                                                            rest[i] == '-' || rest[i] == '.')))) {
    ++i;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) {
      reason = "missing protocol scheme";
      return false;
    }
    out.scheme = lower(rest.substr(0, i));
    rest.remove_prefix(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    reason = "missing protocol scheme";
    return false;
  }

  // Without "//" the host stays empty and parsing still succeeds, so callers that need a host must
  // test for it.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (!parseAuthorityKept(authority, out, reason)) return false;
  }

  // A bare space would end the target early in an HTTP request line; "%20" passes.
  if (std::size_t space = rest.find(' '); space != std::string_view::npos) {
    reason = "invalid character \" \" in path";
    return false;
  }
  // Built by push_back and append: g++ 12 at -O3 warns falsely on assigning "/".
  if (!rest.starts_with('/')) out.pathQuery.push_back('/');
  out.pathQuery.append(rest);
  return true;
}

bool resolveLocation(const Url& base, std::string_view location, Url& out, std::string& reason) {
  // The path was stored as given and may hold bytes that Boost.URL refuses, so it is escaped
  // first. The parsed views point into baseText and refText, which must live until the resolving
  // is done.
  std::string baseText = base.scheme + "://" + base.authority + strictTail(base.pathQuery);
  auto baseView = boost::urls::parse_uri(baseText);
  if (!baseView) {
    reason = "cannot resolve against " + quoted(base.text);
    return false;
  }
  std::string refText = strictReference(location);
  auto refView = boost::urls::parse_uri_reference(refText);
  if (!refView) {
    reason = "not a URL reference";
    return false;
  }
  boost::urls::url resolved;
  if (auto r = boost::urls::resolve(*baseView, *refView, resolved); !r) {
    reason = r.error().message();
    return false;
  }
  return parseUrl(std::string_view(resolved.buffer().data(), resolved.buffer().size()), out,
                  reason);
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Escaped so that the end of the quoted text stays clear: a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string methodWord(std::string_view method) {
  std::string out = lower(method);
  // "GET" becomes "Get"; a word that starts with something other than a letter is just lowered.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool isLoopback(std::string_view host) {
  if (lower(host) == "localhost") return true;
  Ip ip = parseIp(host);
  if (ip.size == 4) return ip.bytes[0] == 127;
  if (ip.size == 16) {
    static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ip.bytes.data(), kOne, 16) == 0;
  }
  return false;
}

// `host` must come in lower case and without brackets, as parseUrl() leaves it: the entries are
// lowered here, the host is not. Each entry is tried as a block, then as an address, then as a
// name, and the first match decides.
bool bypassesProxy(std::string_view host, std::string_view port, std::string_view noProxy) {
  if (host.empty() || isLoopback(host)) return true;
  Ip hostIp = parseIp(host);
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    std::string entryText = lower(trimSpaces(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    std::string_view entry = entryText;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    bool isBlock = false;
    if (inBlock(hostIp, entry, isBlock)) return true;
    // A valid block that does not hold the host is done with; a malformed one goes on as an
    // ordinary entry.
    if (isBlock) continue;

    // An optional port: "host:port" or "[v6]:port"; a bare IPv6 address has
    // colons of its own and no port.
    std::string_view entryHost = entry;
    std::string_view entryPort;
    if (entry.starts_with('[')) {
      std::size_t close = entry.find(']');
      if (close == std::string_view::npos) continue;
      entryHost = entry.substr(1, close - 1);
      std::string_view after = entry.substr(close + 1);
      if (after.starts_with(':')) entryPort = after.substr(1);
    } else if (std::size_t colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == entry.npos) {
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    // Ports compare as text, and an entry without one covers every port.
    if (!entryPort.empty() && entryPort != port) continue;
    if (entryHost.empty()) continue;

    Ip entryIp = parseIp(entryHost);
    if (entryIp.size != 0) {
      if (sameIp(entryIp, hostIp)) return true;
      continue;
    }
    // "example.com" covers itself and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
    // The dot keeps the match on a label boundary: "example.com" covers "api.example.com" but not
    // "notexample.com", where a "t" stands before the suffix. The size test keeps ".example.com"
    // from matching a host that is nothing more than the suffix.
    if (entryHost.starts_with('.')) {
      if (host.size() > entryHost.size() && host.ends_with(entryHost)) return true;
    } else if (host == entryHost || (host.size() > entryHost.size() && host.ends_with(entryHost) &&
                                     host[host.size() - entryHost.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

ProxySettings proxySettingsFrom(std::string_view httpProxy, std::string_view noProxy) {
  ProxySettings s;
  s.noProxy = std::string(noProxy);
  if (httpProxy.empty()) return s;
  // Set before the address is checked, so that a bad address shows as configured with an error and
  // not as no proxy.
  s.configured = true;
  std::string value(httpProxy);
  // Without this, "proxy:3128" would be read as scheme "proxy" with path "/3128".
  if (value.find("://") == std::string::npos) value = "http://" + value;
  std::string reason;
  if (!parseUrl(value, s.url, reason)) {
    s.error = "invalid proxy address " + quoted(httpProxy) + ": " + reason;
  } else if (s.url.scheme != "http") {
    s.error = "unsupported proxy scheme " + quoted(s.url.scheme);
  } else if (s.url.host.empty()) {
    s.error = "invalid proxy address " + quoted(httpProxy) + ": no host";
  }
  return s;
}

}  // namespace web::client_detail
