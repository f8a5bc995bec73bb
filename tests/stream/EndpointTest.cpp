/*
 * Checks Endpoint, which keeps a socket address in a sockaddr_storage; parse and fromSockaddr
 * store IPv4 addresses in the ::ffff: mapped IPv6 form. parse accepts numeric IPv4, bare IPv6 or
 * bracketed text with an optional decimal port, falling back to a default port. resolve adds name
 * lookup, and fromAddrinfo walks a resolver list. Equality, toString, port and isLoopback treat a
 * plain IPv4 sockaddr and its mapped form alike.
 */
#include "stream/Endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

namespace pl::stream {
namespace {

using namespace std::string_view_literals;

// An explicit port must be 1 to 65535 in decimal, with leading zeros allowed, so "00080" prints as
// 80. An explicit 0 is rejected, yet a default port of 0 is used when no port is written.
// Hostnames, scoped link-local addresses and partial or out-of-range IPv4 are refused.
TEST(EndpointTest, ParseTable) {
  struct Row {
    std::string_view text;
    uint16_t defaultPort;
    bool ok;
    const char* printed;
  };
  // The sv rows keep a NUL inside the view, so parse must consider the full length and reject them
  // rather than stopping at the NUL.
  const Row rows[] = {
      {"203.0.113.7", 5000, true, "203.0.113.7:5000"},
      {"203.0.113.7:80", 5000, true, "203.0.113.7:80"},
      {"203.0.113.7:00080", 5000, true, "203.0.113.7:80"},
      {"203.0.113.7:65535", 0, true, "203.0.113.7:65535"},
      {"203.0.113.7:", 5000, false, nullptr},
      {"203.0.113.7:0", 5000, false, nullptr},
      {"203.0.113.7:65536", 5000, false, nullptr},
      {"203.0.113.7:123456", 5000, false, nullptr},
      {"203.0.113.7:8a", 5000, false, nullptr},
      {"203.0.113.7:-1", 5000, false, nullptr},
      {"::1", 7, true, "[::1]:7"},
      {"[::1]", 7, true, "[::1]:7"},
      {"[::1]:443", 7, true, "[::1]:443"},
      {"[::1]:", 7, false, nullptr},
      {"[::1]x", 7, false, nullptr},
      {"[::1]:44x", 7, false, nullptr},
      {"[::1", 7, false, nullptr},
      {"[]", 7, false, nullptr},
      {"[]:80", 7, false, nullptr},
      {"[203.0.113.7]:80", 7, true, "203.0.113.7:80"},
      {"::ffff:203.0.113.7", 9, true, "203.0.113.7:9"},
      {"2001:db8::1", 7, true, "[2001:db8::1]:7"},
      {"fe80::1%eth0", 7, false, nullptr},
      {"[fe80::1%eth0]:80", 7, false, nullptr},
      {"example-host:80", 7, false, nullptr},
      {"example-host", 7, false, nullptr},
      {"", 7, false, nullptr},
      {"1.2.3", 7, false, nullptr},
      {"256.1.1.1", 7, false, nullptr},
      {"127.0.0.1", 0, true, "127.0.0.1:0"},
      {"127.0.0.1\0junk"sv, 7, false, nullptr},
      {"127.0.0.1\0:80"sv, 7, false, nullptr},
      {"[::1\0x]:80"sv, 7, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Endpoint out;
    // Preloading out with a known address lets the failure branch show that parse leaves its
    // output unchanged rather than clearing it.
    Endpoint::parse("10.9.8.7:6", 0, out);
    const Endpoint before = out;
    ASSERT_EQ(Endpoint::parse(row.text, row.defaultPort, out), row.ok);
    if (row.ok) {
      EXPECT_EQ(out.toString(), row.printed);
      EXPECT_EQ(out.length, static_cast<int>(sizeof(sockaddr_in6)));
      EXPECT_EQ(out.storage.ss_family, AF_INET6);
    } else {
      EXPECT_TRUE(out == before);  // untouched on failure
    }
  }
}

TEST(EndpointTest, MappedFormLayout) {
  Endpoint e;
  ASSERT_TRUE(Endpoint::parse("203.0.113.7", 5000, e));
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&e.storage);
  const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 7};
  EXPECT_EQ(std::memcmp(sa->sin6_addr.s6_addr, expected, 16), 0);
  EXPECT_EQ(ntohs(sa->sin6_port), 5000);
  EXPECT_EQ(e.port(), 5000);
  EXPECT_EQ(sa->sin6_scope_id, 0u);
}

// Two empty endpoints compare equal. A mapped address written with or without brackets equals the
// one parsed from IPv4 text. A raw AF_INET sockaddr compares, prints and reports its port like its
// mapped form, and normalized widens it to sockaddr_in6.
TEST(EndpointTest, Equality) {
  Endpoint a, b, mapped, plain;
  EXPECT_TRUE(a == b);  // two empty endpoints
  ASSERT_TRUE(Endpoint::parse("203.0.113.7:99", 0, mapped));
  ASSERT_TRUE(Endpoint::parse("[::ffff:203.0.113.7]:99", 0, b));
  EXPECT_TRUE(mapped == b);
  EXPECT_FALSE(mapped == a);

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(99);
  inet_pton(AF_INET, "203.0.113.7", &v4.sin_addr);
  std::memcpy(&plain.storage, &v4, sizeof(v4));
  plain.length = sizeof(v4);
  EXPECT_TRUE(plain == mapped);
  EXPECT_EQ(plain.toString(), "203.0.113.7:99");
  EXPECT_EQ(plain.port(), 99);
  EXPECT_EQ(plain.normalized().length, static_cast<int>(sizeof(sockaddr_in6)));

  // Among IPv6 fields, flow information is ignored by ==, while scope id and port both count.
  Endpoint s1, s2, otherPort;
  ASSERT_TRUE(Endpoint::parse("[2001:db8::5]:7", 0, s1));
  s2 = s1;
  reinterpret_cast<sockaddr_in6*>(&s2.storage)->sin6_flowinfo = htonl(12345);
  EXPECT_TRUE(s1 == s2);  // flow information is ignored
  reinterpret_cast<sockaddr_in6*>(&s2.storage)->sin6_scope_id = 3;
  EXPECT_FALSE(s1 == s2);  // scope id counts
  ASSERT_TRUE(Endpoint::parse("[2001:db8::5]:8", 0, otherPort));
  EXPECT_FALSE(s1 == otherPort);
}

TEST(EndpointTest, LoopbackAndEmpty) {
  struct Row {
    const char* text;
    bool loopback;
  };
  const Row rows[] = {{"127.0.0.1", true},     {"127.255.0.1", true}, {"::1", true},
                      {"::ffff:10.0.0.1", false}, {"::", false},      {"10.0.0.1", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Endpoint e;
    ASSERT_TRUE(Endpoint::parse(row.text, 1, e));
    EXPECT_EQ(e.isLoopback(), row.loopback);
  }
  Endpoint empty;
  EXPECT_FALSE(empty.isLoopback());
  EXPECT_EQ(empty.toString(), "(none)");
  EXPECT_EQ(empty.port(), 0);
}

// fromSockaddr converts IPv4 input to the mapped IPv6 form. A null pointer, a zero or negative
// length, or a length past what sockaddr_storage holds yields an empty endpoint.
TEST(EndpointTest, FromSockaddr) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(4242);
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  const Endpoint e = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
  EXPECT_EQ(e.storage.ss_family, AF_INET6);
  EXPECT_EQ(e.length, static_cast<int>(sizeof(sockaddr_in6)));
  EXPECT_EQ(e.toString(), "127.0.0.1:4242");
  EXPECT_TRUE(Endpoint::fromSockaddr(nullptr, 16).empty());
  EXPECT_TRUE(Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&v4), 0).empty());
  EXPECT_TRUE(Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&v4), -5).empty());
  sockaddr_storage big{};
  EXPECT_TRUE(Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&big), 129).empty());
}

// Literal text resolves to exactly one endpoint, using the written port or else the default. Names
// go through lookup, and every localhost answer must be loopback with the requested port.
TEST(EndpointTest, ResolveLiteralsAndNames) {
  auto literal = Endpoint::resolve("203.0.113.7:99", 5000);
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_EQ(literal[0].port(), 99);
  auto v6 = Endpoint::resolve("::1", 5000);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].toString(), "[::1]:5000");

  // A name with a NUL is not looked up as the shorter name before it.
  EXPECT_TRUE(Endpoint::resolve(std::string("localhost\0.invalid", 18), 6000).empty());

  auto local = Endpoint::resolve("localhost", 6000);
  ASSERT_FALSE(local.empty());
  for (const Endpoint& e : local) {
    EXPECT_TRUE(e.isLoopback()) << e.toString();
    EXPECT_EQ(e.port(), 6000);
  }
}

// fromAddrinfo follows ai_next until the value-initialised null in third. A repeated address is
// kept once, in first-seen order.
TEST(EndpointTest, AddressListDropsDuplicates) {
  // The same address once per socket type, as resolvers may answer.
  sockaddr_in a{}, b{};
  a.sin_family = b.sin_family = AF_INET;
  a.sin_port = b.sin_port = htons(80);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  inet_pton(AF_INET, "127.0.0.2", &b.sin_addr);
  addrinfo third{}, second{}, first{};
  first.ai_addr = reinterpret_cast<sockaddr*>(&a);
  first.ai_addrlen = sizeof(a);
  first.ai_next = &second;
  second.ai_addr = reinterpret_cast<sockaddr*>(&a);
  second.ai_addrlen = sizeof(a);
  second.ai_next = &third;
  third.ai_addr = reinterpret_cast<sockaddr*>(&b);
  third.ai_addrlen = sizeof(b);
  const auto list = Endpoint::fromAddrinfo(&first);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].toString(), "127.0.0.1:80");
  EXPECT_EQ(list[1].toString(), "127.0.0.2:80");
}

// With the POSIX headers these tests use, EnsureWinsock succeeds. Presetting error to "kept" shows
// it is left unwritten.
TEST(EndpointTest, EnsureWinsockIsANoOp) {
  std::string error = "kept";
  EXPECT_TRUE(EnsureWinsock(error));
  EXPECT_EQ(error, "kept");
}

}  // namespace
}  // namespace pl::stream
