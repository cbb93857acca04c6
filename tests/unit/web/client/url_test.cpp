/*
 * Feeds fixed tables of strings to the URL and proxy helpers of the web client and compares the
 * results with exact expected text. Parsing and resolving report through a bool and fill either a
 * Url or a reason, so the tests check that bool before they read the fields. Resolving builds on
 * parsing, since each base is parsed first and then combined with a location. The proxy tests
 * cover both the reading of the settings and the decision whether a host skips the proxy.
 */
#include "web/client/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using web::client_detail::bypassesProxy;
using web::client_detail::isLoopback;
using web::client_detail::methodWord;
using web::client_detail::parseUrl;
using web::client_detail::proxySettingsFrom;
using web::client_detail::quoted;
using web::client_detail::resolveLocation;
using web::client_detail::Url;

TEST(ClientUrl, ReadsTargets) {
  struct Case {
    const char* text;
    // Lower-cased and without the brackets of an IPv6 literal: "[::1]" gives "::1".
    const char* host;
    // Empty when the text names no port, also after a bare colon as in "example.com:"; the default
    // 80 shows up only in hostPort.
    const char* port;
    const char* hostPort;
    // Keeps the letter case of the input and has a port only if one was written; "user:pw@host:1"
    // gives "host:1", so credentials stay out of it.
    const char* hostHeader;
    // Starts with "/" even when the text goes straight from host to query, so "?x=1" becomes
    // "/?x=1". A fragment is dropped.
    const char* pathQuery;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a/b?c=d", "127.0.0.1", "8080", "127.0.0.1:8080", "127.0.0.1:8080",
       "/a/b?c=d"},
      {"http://Example.COM/", "example.com", "", "example.com:80", "Example.COM", "/"},
      {"http://example.com", "example.com", "", "example.com:80", "example.com", "/"},
      {"http://example.com?x=1", "example.com", "", "example.com:80", "example.com", "/?x=1"},
      {"http://example.com:/p", "example.com", "", "example.com:80", "example.com", "/p"},
      {"HTTP://[::1]:9/p", "::1", "9", "[::1]:9", "[::1]:9", "/p"},
      {"http://user:pw@host:1/p", "host", "1", "host:1", "host:1", "/p"},
      // The path and query are kept byte for byte, bad escapes and all.
      {"http://h/a%20b/%2F%zz/\xc3\xbc?q=%41&r=/s;t", "h", "", "h:80", "h",
       "/a%20b/%2F%zz/\xc3\xbc?q=%41&r=/s;t"},
      {"http://h/a#frag", "h", "", "h:80", "h", "/a"},
      {"http:///x", "", "", ":80", "", "/x"},
  };
  // Twice: the second pass reads authorities this thread has read before
  // (more of them than it keeps).
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      Url url;
      std::string reason;
      // An assertion that ends the test, because the fields below mean nothing after a failed
      // parse.
      ASSERT_TRUE(parseUrl(c.text, url, reason)) << c.text << ": " << reason;
      EXPECT_EQ(url.scheme, "http") << c.text;
      EXPECT_EQ(url.host, c.host) << c.text;
      EXPECT_EQ(url.port, c.port) << c.text;
      EXPECT_EQ(url.hostPort(), c.hostPort) << c.text;
      EXPECT_EQ(url.hostHeader(), c.hostHeader) << c.text;
      EXPECT_EQ(url.pathQuery, c.pathQuery) << c.text;
      // The whole input comes back unchanged, including the fragment and the credentials that the
      // other fields leave out.
      EXPECT_EQ(url.text, c.text);
    }
  }
}

TEST(ClientUrl, RefusesTargetsWithWhatIsWrong) {
  struct Case {
    const char* text;
    // Compared word for word. Where two things are wrong the port is reported first: "a b:x" names
    // ":x", not the space. A multi-byte character is quoted whole, and a bad escape is refused in
    // a host though a path may hold one.
    const char* reason;
  };
  const Case cases[] = {
      {"http://a b/x", "invalid character \" \" in host name"},
      {"http://host:x/", "invalid port \":x\" after host"},
      {"http://a b:x/", "invalid port \":x\" after host"},
      {"http://host:80:90/", "invalid character \":\" in host name"},
      {"http://h\"q/", "invalid character \"\\\"\" in host name"},
      {"http://h\xc3\xa9/", "invalid character \"\xc3\xa9\" in host name"},
      {"http://h%zz/", "invalid URL escape \"%zz\""},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[zz]/", "invalid host \"[zz]\""},
      {"http://h/a\nb", "invalid control character in URL"},
      {"http://h/a b", "invalid character \" \" in path"},
      {"://h/", "missing protocol scheme"},
  };
  for (const Case& c : cases) {
    Url url;
    std::string reason;
    EXPECT_FALSE(parseUrl(c.text, url, reason)) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
}

TEST(ClientUrl, ResolvesLocations) {
  struct Case {
    const char* base;
    const char* location;
    // Keeps the fragment of the location, while pathQuery drops it: "/b#top" ends up as "/b"
    // there.
    const char* text;
    const char* pathQuery;
  };
  const Case cases[] = {
      {"http://h:1/a/b?q", "/c", "http://h:1/c", "/c"},
      {"http://h:1/a/b?q", "c?d=1", "http://h:1/a/c?d=1", "/a/c?d=1"},
      {"http://h:1/a/b", "../x", "http://h:1/x", "/x"},
      {"http://h:1/a/b", "?only", "http://h:1/a/b?only", "/a/b?only"},
      {"http://h:1/a", "http://other:2/z", "http://other:2/z", "/z"},
      {"http://h:1/a", "//other/z", "http://other/z", "/z"},
      // A base or Location with bytes a strict reader refuses still resolves.
      {"http://h:1/%zz/\xc3\xbc", "x y", "http://h:1/%25zz/x%20y", "/%25zz/x%20y"},
      {"http://h:1/a", "/b#top", "http://h:1/b#top", "/b"},
  };
  for (const Case& c : cases) {
    Url base;
    Url next;
    std::string reason;
    ASSERT_TRUE(parseUrl(c.base, base, reason)) << c.base;
    // A relative location replaces the last segment of the base path, so "/a/b" with "c?d=1" gives
    // "/a/c?d=1". With base "/%zz/\xc3\xbc" and "x y" the last segment goes, the stray "%" becomes
    // "%25" and the space "%20".
    ASSERT_TRUE(resolveLocation(base, c.location, next, reason)) << c.location << ": " << reason;
    EXPECT_EQ(next.text, c.text) << c.location;
    EXPECT_EQ(next.pathQuery, c.pathQuery) << c.location;
  }

  // The base is valid here, so the failure can only come from the host in the location.
  Url base;
  Url next;
  std::string reason;
  ASSERT_TRUE(parseUrl("http://h/a", base, reason));
  EXPECT_FALSE(resolveLocation(base, "http://a b/", next, reason));
}

TEST(ClientUrl, ErrorTextPieces) {
  EXPECT_EQ(quoted("http://h/a\"b\\c"), "\"http://h/a\\\"b\\\\c\"");
  EXPECT_EQ(quoted(""), "\"\"");
  EXPECT_EQ(methodWord("GET"), "Get");
  EXPECT_EQ(methodWord("POST"), "Post");
  EXPECT_EQ(methodWord("dELETE"), "Delete");
  EXPECT_EQ(methodWord("M-SEARCH"), "M-search");
}

TEST(ClientUrl, LoopbackHosts) {
  for (const char* host :
       {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopback(host)) << host;
  }
  // A name must match in full: neither a longer name starting with "localhost" nor a shorter one
  // counts, and an empty host doesn't either.
  for (const char* host : {"128.0.0.1", "10.0.0.1", "::2", "localhost.example", "local", ""}) {
    EXPECT_FALSE(isLoopback(host)) << host;
  }
}

TEST(ClientUrl, ProxyExceptions) {
  struct Case {
    const char* host;
    const char* port;
    const char* noProxy;
    bool bypass;
  };
  const Case cases[] = {
      // The local host never goes through the proxy, whatever NO_PROXY says.
      {"localhost", "80", "", true},
      {"127.0.0.1", "3000", "", true},
      {"127.1.2.3", "80", "other.example", true},
      {"::1", "80", "", true},
      {"example.com", "80", "", false},
      {"example.com", "80", "*", true},
      {"example.com", "80", " * ", true},
      {"example.com", "80", "example.com", true},
      {"www.example.com", "80", "example.com", true},
      {"badexample.com", "80", "example.com", false},
      {"example.com", "80", ".example.com", false},
      {"www.example.com", "80", ".example.com", true},
      {"www.example.com", "80", "*.example.com", true},
      {"example.com", "80", "other.org, EXAMPLE.com", true},
      {"example.com", "80", "other.org,,", false},
      {"example.com", "8080", "example.com:8080", true},
      {"example.com", "80", "example.com:8080", false},
      {"10.1.2.3", "80", "10.1.2.3", true},
      {"10.1.2.4", "80", "10.1.2.3", false},
      {"10.1.2.3", "80", "10.0.0.0/8", true},
      {"11.1.2.3", "80", "10.0.0.0/8", false},
      {"10.1.2.3", "80", "10.1.2.0/25", true},
      {"10.1.2.200", "80", "10.1.2.0/25", false},
      {"2001:db8::5", "80", "2001:db8::/32", true},
      {"2001:db9::5", "80", "2001:db8::/32", false},
      {"2001:db8::5", "80", "2001:db8::5", true},
      {"2001:db8::5", "81", "[2001:db8::5]:81", true},
      {"2001:db8::5", "80", "[2001:db8::5]:81", false},
      {"example.com", "80", "10.0.0.0/8", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bypassesProxy(c.host, c.port, c.noProxy), c.bypass)
        << c.host << ":" << c.port << " with \"" << c.noProxy << "\"";
  }
}

TEST(ClientUrl, ProxySettingsFromTheEnvironmentValues) {
  // An empty proxy value means no proxy, even when a list of exceptions is given.
  auto none = proxySettingsFrom("", "x");
  EXPECT_FALSE(none.configured);

  // An address without a scheme is accepted and split into host and port like a full URL.
  auto bare = proxySettingsFrom("10.0.0.1:3128", "a,b");
  EXPECT_TRUE(bare.configured);
  EXPECT_EQ(bare.error, "");
  EXPECT_EQ(bare.url.hostPort(), "10.0.0.1:3128");
  EXPECT_EQ(bare.noProxy, "a,b");

  auto full = proxySettingsFrom("http://proxy.example", "");
  EXPECT_EQ(full.error, "");
  EXPECT_EQ(full.url.hostPort(), "proxy.example:80");

  // A rejected value leaves its reason in error, and a parser's reason is prefixed with the quoted
  // address.
  EXPECT_EQ(proxySettingsFrom("socks5://p:1080", "").error, "unsupported proxy scheme \"socks5\"");
  EXPECT_EQ(proxySettingsFrom("http://a b:1", "").error,
            "invalid proxy address \"http://a b:1\": invalid character \" \" in host name");
}

}  // namespace
