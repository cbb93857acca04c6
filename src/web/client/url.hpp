#pragma once

// The pure parts of the forwarding client: reading targets and Locations,
// the proxy exceptions, and the pieces of its error texts. Free of any I/O so
// that they can be checked against tables of cases.

#include <string>
#include <string_view>

namespace web::client_detail {

struct Url {
  std::string text;       // the URL as given (or as resolved), for error texts
  std::string scheme;     // lower case; empty when the URL has none
  std::string authority;  // host and optional port as written, without userinfo
  std::string host;       // decoded and lower case; an IPv6 literal without brackets
  std::string port;       // digits as written; empty when absent
  std::string pathQuery;  // sent as the request target: "/" when the URL has no path
  bool ipv6 = false;

  // "host:port" with the default port 80 filled in and IPv6 in brackets:
  // what is dialled, and the key of the idle pool.
  std::string hostPort() const;
  // The Host header: the authority without a dangling ":".
  std::string hostHeader() const;
};

// Reads an absolute URL. The path and query are kept byte for byte; only the
// authority is checked strictly. On failure `reason` says what is wrong.
bool parseUrl(std::string_view text, Url& out, std::string& reason);

// Resolves a Location value against the URL whose answer carried it.
bool resolveLocation(const Url& base, std::string_view location, Url& out, std::string& reason);

// The text between double quotes, with " and \ preceded by a backslash.
std::string quoted(std::string_view text);

// "GET" -> "Get": the word that opens an exchange's error text.
std::string methodWord(std::string_view method);

// "localhost", or an address in 127.0.0.0/8 or ::1.
bool isLoopback(std::string_view host);

// Whether a request to host:port goes around the proxy: always for the local
// host; otherwise when an entry of `noProxy` (comma-separated; "*" for all;
// hosts, domains, IP addresses or CIDR blocks, each with an optional port)
// covers it. `host` is lower case, without IPv6 brackets.
bool bypassesProxy(std::string_view host, std::string_view port, std::string_view noProxy);

struct ProxySettings {
  bool configured = false;  // a proxy is set
  Url url;                  // valid when configured and `error` is empty
  std::string error;        // why the configured value cannot be used
  std::string noProxy;
};

// Reads the settings from these values (HTTP_PROXY or else http_proxy,
// NO_PROXY or else no_proxy).
ProxySettings proxySettingsFrom(std::string_view httpProxy, std::string_view noProxy);

}  // namespace web::client_detail
