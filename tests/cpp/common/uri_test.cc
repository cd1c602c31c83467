#include "wire/common/uri.h"

#include "wire/common/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace quillet {
namespace {

Uri parsed(std::string_view text) {
  Uri uri;
  UriError error{};
  EXPECT_TRUE(parse_uri(text, &uri, &error)) << text << ": " << uri_error_reason(error);
  return uri;
}

std::string failure(std::string_view text) {
  Uri uri;
  UriError error{};
  if (parse_uri(text, &uri, &error)) return "<parsed>";
  return std::string(uri_error_reason(error));
}

// The shortcuts the request parser takes (the origin form, a Host value that is a plain
// reg-name) agree with the full parse on texts made of the bytes that steer it.
TEST(Uri, ShortcutsAgreeWithTheFullParse) {
  const std::string alphabet = "aZ09%Fx:@[]./?*-_~!;=\x80 \"";
  uint32_t seed = 12345;
  for (int round = 0; round < 200000; ++round) {
    seed = seed * 1103515245u + 12345u;
    std::string text;
    for (uint32_t n = (seed >> 16) % 9; n > 0; --n) {
      seed = seed * 1103515245u + 12345u;
      text.push_back(alphabet[(seed >> 16) % alphabet.size()]);
    }
    Uri uri;
    const bool origin = parse_uri(text, &uri, nullptr) && uri.form == UriForm::kOrigin;
    EXPECT_EQ(is_origin_form(text), origin) << text;
    // As the authority of an absolute URI, where a Host value's rules are the authority's.
    const bool plain = text.find_first_of("/?@") == std::string::npos;
    const bool authority = plain && parse_uri("http://" + text, &uri, nullptr) &&
                           uri.form == UriForm::kAbsolute && uri.authority == text;
    EXPECT_EQ(is_host_field_value(text), authority) << text;
  }
}

TEST(Uri, OriginAndAsteriskForms) {
  for (std::string_view text : {"/", "/a/b?x=1&y=%2F", "//x/y", "/p?q?r/s", "/[x]{y}|\\^`@:"}) {
    const Uri uri = parsed(text);
    EXPECT_EQ(uri.form, UriForm::kOrigin) << text;
    EXPECT_EQ(uri.path_and_query, text);
    EXPECT_TRUE(uri.scheme.empty() && uri.authority.empty() && uri.host.empty()) << text;
    EXPECT_EQ(uri.host_kind, HostKind::kNone);
    EXPECT_FALSE(uri.port);
  }
  const Uri star = parsed("*");
  EXPECT_EQ(star.form, UriForm::kAsterisk);
  EXPECT_EQ(star.path_and_query, "*");
}

TEST(Uri, AbsoluteForm) {
  Uri uri = parsed("HTTPS://user:p%40ss@Example.COM:8443/a/b?c=d");
  EXPECT_EQ(uri.form, UriForm::kAbsolute);
  EXPECT_EQ(uri.scheme, "HTTPS");
  EXPECT_EQ(uri.authority, "user:p%40ss@Example.COM:8443");
  EXPECT_TRUE(uri.has_userinfo);
  EXPECT_EQ(uri.userinfo, "user:p%40ss");
  EXPECT_EQ(uri.host, "Example.COM");
  EXPECT_EQ(uri.host_kind, HostKind::kRegName);
  EXPECT_EQ(uri.port, 8443);
  EXPECT_EQ(uri.path_and_query, "/a/b?c=d");

  uri = parsed("http://[::1]");
  EXPECT_EQ(uri.host, "[::1]");
  EXPECT_EQ(uri.host_kind, HostKind::kIPv6);
  EXPECT_FALSE(uri.port);
  EXPECT_EQ(uri.path_and_query, "");

  uri = parsed("ws://10.0.0.1?x");
  EXPECT_EQ(uri.host_kind, HostKind::kIPv4);
  EXPECT_EQ(uri.path_and_query, "?x");

  uri = parsed("http://@h/");  // empty user information is still user information
  EXPECT_TRUE(uri.has_userinfo);
  EXPECT_EQ(uri.userinfo, "");

  // an empty port is no port in the absolute form
  uri = parsed("http://h:/p");
  EXPECT_EQ(uri.host, "h");
  EXPECT_FALSE(uri.port);
  EXPECT_EQ(uri.authority, "h:");
}

TEST(Uri, AuthorityForm) {
  Uri uri = parsed("example.com:443");
  EXPECT_EQ(uri.form, UriForm::kAuthority);
  EXPECT_EQ(uri.authority, "example.com:443");
  EXPECT_EQ(uri.host, "example.com");
  EXPECT_EQ(uri.port, 443);
  EXPECT_TRUE(uri.scheme.empty() && uri.path_and_query.empty());

  uri = parsed("u:p@[2001:db8::7]:0");
  EXPECT_EQ(uri.userinfo, "u:p");
  EXPECT_EQ(uri.host, "[2001:db8::7]");
  EXPECT_EQ(uri.port, 0);
}

TEST(Uri, EveryErrorReason) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", "empty string"},
      {"/a b", "invalid uri character"},
      {"http://a b/", "invalid uri character"},
      {"/a#frag", "invalid uri character"},
      {"/\"", "invalid uri character"},
      {"/%4", "invalid uri character"},
      {"/%zz", "invalid uri character"},
      {"/\xc3\xa9", "invalid uri character"},
      {std::string_view("/\0", 2), "invalid uri character"},
      {"1http://h/", "invalid scheme"},
      {"ht_tp://h/", "invalid scheme"},
      {"1.2.3.4:x/p", "invalid scheme"},
      {"http://h_[/", "invalid authority"},
      {"http://:80/", "invalid authority"},
      {"http://u@/", "invalid authority"},
      {"http://a@b@c/", "invalid authority"},
      {"http://u[@h/", "invalid authority"},
      {"http://[::1/", "invalid authority"},
      {"http://[::1]x/", "invalid authority"},
      {"http://[fe80::1%25eth0]/", "invalid authority"},
      {"http://[v1.x]/", "invalid authority"},
      {"http://h:8a/", "invalid port"},
      {"http://h:99999/", "invalid port"},
      {"http://h:-1/", "invalid port"},
      {"h:", "invalid port"},
      {"h:1:2", "invalid port"},
      {"example.com", "invalid format"},
      {"[::1]", "invalid format"},
      {"://h/", "scheme missing"},
      {"localhost:8080/x", "scheme missing"},
      {"[::1]:80?q", "scheme missing"},
      {"http://", "authority missing"},
      {"http:///p", "authority missing"},
      {"http://?q", "authority missing"},
      {"http:/p", "authority missing"},
      {"mailto:a@b/c", "authority missing"},
      {"?q", "path missing"},
      {"a/b", "path does not start with slash"},
      {"example.com?q", "path does not start with slash"},
      {"*/", "path does not start with slash"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure(c.text), c.reason) << quoted(c.text);
}

TEST(Uri, LengthBoundaries) {
  const std::string scheme64 = "h" + std::string(63, '1');
  EXPECT_EQ(parsed(scheme64 + "://h/").scheme, scheme64);
  EXPECT_EQ(failure(scheme64 + "1://h/"), "scheme too long");
  EXPECT_EQ(failure(scheme64 + "1:x/p"), "scheme too long");

  std::string longest = "/" + std::string(kMaxUriLength - 1, 'a');
  EXPECT_EQ(parsed(longest).path_and_query.size(), kMaxUriLength);
  EXPECT_EQ(failure(longest + "a"), "uri too long");
  longest = "http://h/" + std::string(kMaxUriLength - 9, 'a');
  EXPECT_EQ(parsed(longest).path_and_query.size(), kMaxUriLength - 8);
  EXPECT_EQ(failure(longest + "a"), "uri too long");
}

TEST(Uri, PortBoundaries) {
  EXPECT_EQ(parsed("h:65535").port, 65535);
  EXPECT_EQ(parsed("http://h:0/").port, 0);
  EXPECT_EQ(parsed("http://h:00000000000000000080/").port, 80);  // leading zeros never overflow
  EXPECT_EQ(failure("h:65536"), "invalid port");
  EXPECT_EQ(failure("http://h:4294967376/"), "invalid port");  // 2^32 + 80 must not wrap to 80
  EXPECT_EQ(failure("http://[::1]:65536/"), "invalid port");
}

// Every byte, alone in a path: allowed exactly when RFC 3986 allows it there, or it is one of the
// six bytes clients leave unescaped; '%' only as the start of an escape.
TEST(Uri, PathBytes) {
  const std::string allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/?[]"
      "{}|\\^`";
  for (int b = 0; b < 256; ++b) {
    if (b == '%') continue;
    const std::string text = "/a" + std::string(1, char(b)) + "bcdefg";
    Uri uri;
    EXPECT_EQ(parse_uri(text, &uri, nullptr), allowed.find(char(b)) != std::string::npos) << b;
  }
  EXPECT_EQ(parsed("/%41%7e%fF").path_and_query, "/%41%7e%fF");
  EXPECT_EQ(failure("/abc%"), "invalid uri character");
  EXPECT_EQ(failure("/abc%4g"), "invalid uri character");
  // an escape cut by the end of the text, in a buffer of exactly its size: reading past the end
  // is what the sanitizer build would report
  const auto cut = std::make_unique<char[]>(3);
  std::memcpy(cut.get(), "/%4", 3);
  EXPECT_EQ(failure(std::string_view(cut.get(), 3)), "invalid uri character");
}

TEST(Uri, HostCharacters) {
  EXPECT_EQ(parsed("http://a-b.c_d~e!$&'()*+,;=%41/").host, "a-b.c_d~e!$&'()*+,;=%41");
  for (std::string_view bad : {"http://a{b/", "http://a|b/", "http://a\\b/", "http://[a]b/"})
    EXPECT_EQ(failure(bad), "invalid authority") << bad;
  // dotted numbers that are no IPv4 address are still registered names
  for (std::string_view name : {"http://256.1.1.1/", "http://01.2.3.4/", "http://1.2.3/"})
    EXPECT_EQ(parsed(name).host_kind, HostKind::kRegName) << name;
}

TEST(Uri, IPv6Addresses) {
  for (std::string_view good :
       {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
        "1:2:3:4:5:6::8", "ffff:FFFF::", "::ffff:192.0.2.1", "1:2:3:4:5:6:1.2.3.4", "1::1.2.3.4",
        "2001:db8:0:0:0:0:2:1"}) {
    EXPECT_TRUE(is_ipv6_address(good)) << good;
  }
  for (std::string_view bad :
       {"", ":", ":::", "1", ":1", "1:", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "12345::", "g::", "1.2.3.4::", "::1.2.3.4:5",
        "1:2:3:4:5:6:7:1.2.3.4", "::256.1.1.1", "::01.2.3.4", "fe80::1%eth0"}) {
    EXPECT_FALSE(is_ipv6_address(bad)) << bad;
  }
}

TEST(Uri, IPv4Addresses) {
  for (std::string_view good : {"0.0.0.0", "255.255.255.255", "10.0.0.1"})
    EXPECT_TRUE(is_ipv4_address(good)) << good;
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.1.1.1", "1..2.3",
                               "1.2.3.4.", "1234.1.1.1", "a.b.c.d"}) {
    EXPECT_FALSE(is_ipv4_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillet
