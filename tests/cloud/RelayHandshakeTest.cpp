// The relay handshake between an Initiator and a Responder in memory.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud/Initiator.h"
#include "cloud/RelayHandshake.h"
#include "cloud/Responder.h"
#include "foundation/Hash.h"

namespace {

using pl::cloud::HandshakeResult;
using pl::cloud::Initiator;
using pl::cloud::Responder;

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Reference HMAC and SHA-256 straight from OpenSSL, independent of ours.
Bytes RefHmac(const Bytes& key, const Bytes& data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
  return Bytes(out, out + len);
}

Bytes RefSha256(const Bytes& data) {
  unsigned char out[32];
  SHA256(data.data(), data.size(), out);
  return Bytes(out, out + 32);
}

bool SameKeys(const pl::stream::DirectionKeys& a, const pl::stream::DirectionKeys& b) {
  return a.key == b.key && a.salt == b.salt;
}

class HandshakeTest : public ::testing::Test {
 protected:
  Bytes id = pl::RandomBytes(16);
  Bytes secret = pl::RandomBytes(32);
  Initiator initiator;
  Responder responder;
  Bytes clientHello;
  Bytes serverHello;
  std::string error;

  void Hello() {
    ASSERT_TRUE(initiator.begin(2, id, secret, clientHello, error)) << error;
    ASSERT_EQ(clientHello.size(), 102u);
    ASSERT_TRUE(responder.respond(clientHello.data(), secret, serverHello, error)) << error;
    ASSERT_EQ(serverHello.size(), 113u);
  }
};

TEST_F(HandshakeTest, BothSidesDeriveTheSameKeysAndMacsMatchAReference) {
  Hello();
  EXPECT_EQ(Bytes(clientHello.begin(), clientHello.begin() + 4), Text("PLC1"));
  EXPECT_EQ(clientHello[4], 2);
  EXPECT_EQ(Bytes(clientHello.begin() + 5, clientHello.begin() + 21), id);
  EXPECT_EQ(clientHello[21], 0x04);

  const Bytes ch = clientHello;
  const Bytes hubPoint(serverHello.begin(), serverHello.begin() + 65);
  const Bytes serverNonce(serverHello.begin() + 65, serverHello.begin() + 81);
  const Bytes serverMac(serverHello.begin() + 81, serverHello.end());
  EXPECT_EQ(serverMac, RefHmac(secret, Cat({Text("pellora-cloud v1 server"), ch, hubPoint, serverNonce})));

  Bytes finish;
  HandshakeResult client;
  ASSERT_TRUE(initiator.finish(serverHello.data(), finish, client, error)) << error;
  ASSERT_EQ(finish.size(), 32u);
  EXPECT_EQ(finish, RefHmac(secret, Cat({Text("pellora-cloud v1 client"), ch, serverHello})));

  HandshakeResult hub;
  ASSERT_TRUE(responder.verifyFinish(finish.data(), hub));
  EXPECT_TRUE(SameKeys(client.keys.hostToViewer, hub.keys.hostToViewer));
  EXPECT_TRUE(SameKeys(client.keys.viewerToHost, hub.keys.viewerToHost));
  EXPECT_FALSE(SameKeys(client.keys.hostToViewer, client.keys.viewerToHost));

  const Bytes clientNonce(ch.begin() + 86, ch.end());
  const Bytes ticket = RefSha256(Cat({secret, clientNonce, serverNonce}));
  const uint32_t connId = ticket[0] | ticket[1] << 8 | ticket[2] << 16 | static_cast<uint32_t>(ticket[3]) << 24;
  EXPECT_EQ(client.connId, connId);
  EXPECT_EQ(hub.connId, connId);
  EXPECT_EQ(client.kind, 2);
  EXPECT_EQ(hub.kind, 2);
  EXPECT_EQ(client.id, id);
  EXPECT_EQ(hub.id, id);
  EXPECT_EQ(pl::cloud::HandshakeTicket(secret, clientNonce.data(), serverNonce.data()), ticket);
}

TEST_F(HandshakeTest, EveryTamperedServerMacByteIsRefusedAndDerivesNothing) {
  Hello();
  for (size_t i = 81; i < 113; ++i) {
    SCOPED_TRACE(i);
    Bytes bad = serverHello;
    bad[i] ^= 0x80;
    Bytes finish = {9};
    HandshakeResult result;
    result.connId = 77;
    EXPECT_FALSE(initiator.finish(bad.data(), finish, result, error));
    EXPECT_EQ(error, "the hub did not prove the secret");
    EXPECT_EQ(result.connId, 77u);
    EXPECT_EQ(finish, Bytes{9});
  }
  // A refused ServerHello leaves the initiator begun: the real one still works.
  Bytes finish;
  HandshakeResult result;
  EXPECT_TRUE(initiator.finish(serverHello.data(), finish, result, error)) << error;
}

TEST_F(HandshakeTest, TamperedPointOrNonceFailsTheMac) {
  Hello();
  for (size_t i : {size_t{0}, size_t{1}, size_t{64}, size_t{65}, size_t{80}}) {
    SCOPED_TRACE(i);
    Bytes bad = serverHello;
    bad[i] ^= 0x01;
    Bytes finish;
    HandshakeResult result;
    EXPECT_FALSE(initiator.finish(bad.data(), finish, result, error));
    EXPECT_EQ(error, "the hub did not prove the secret");
  }
}

TEST_F(HandshakeTest, EveryTamperedClientFinishByteIsRefused) {
  Hello();
  Bytes finish;
  HandshakeResult client;
  ASSERT_TRUE(initiator.finish(serverHello.data(), finish, client, error));
  for (size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    Bytes bad = finish;
    bad[i] ^= 0x01;
    HandshakeResult hub;
    hub.connId = 5;
    EXPECT_FALSE(responder.verifyFinish(bad.data(), hub));
    EXPECT_EQ(hub.connId, 5u);
    EXPECT_TRUE(hub.id.empty());
  }
  HandshakeResult hub;
  EXPECT_TRUE(responder.verifyFinish(finish.data(), hub));
  // It answers again, any number of times.
  EXPECT_TRUE(responder.verifyFinish(finish.data(), hub));
}

TEST_F(HandshakeTest, WrongSecretOnEitherSideFails) {
  Bytes other = secret;
  other[31] ^= 0x01;
  {
    SCOPED_TRACE("hub holds another secret");
    Initiator client;
    Responder hub;
    Bytes ch, sh, finish;
    ASSERT_TRUE(client.begin(2, id, secret, ch, error));
    ASSERT_TRUE(hub.respond(ch.data(), other, sh, error));
    HandshakeResult result;
    EXPECT_FALSE(client.finish(sh.data(), finish, result, error));
    EXPECT_EQ(error, "the hub did not prove the secret");
  }
  {
    SCOPED_TRACE("client holds another secret");
    Initiator client;
    Responder hub;
    Bytes ch, sh, finish;
    ASSERT_TRUE(client.begin(2, id, other, ch, error));
    ASSERT_TRUE(hub.respond(ch.data(), secret, sh, error));
    HandshakeResult result;
    // The hub's proof fails on the client first...
    EXPECT_FALSE(client.finish(sh.data(), finish, result, error));
    // ...and a finish made with the wrong secret fails on the hub.
    const Bytes forged = pl::cloud::ClientMac(other, ch.data(), sh.data());
    HandshakeResult hubResult;
    EXPECT_FALSE(hub.verifyFinish(forged.data(), hubResult));
  }
}

TEST_F(HandshakeTest, FinishNeedsBeginAndWorksOnce) {
  Bytes finish;
  HandshakeResult result;
  Bytes fake(113, 0);
  EXPECT_FALSE(initiator.finish(fake.data(), finish, result, error));
  EXPECT_EQ(error, "begin() was not called");
  Hello();
  ASSERT_TRUE(initiator.finish(serverHello.data(), finish, result, error));
  EXPECT_FALSE(initiator.finish(serverHello.data(), finish, result, error));
  EXPECT_EQ(error, "begin() was not called");
}

TEST_F(HandshakeTest, BeginRefusesBadIdsAndSecrets) {
  struct Row {
    const char* name;
    Bytes id;
    Bytes secret;
    const char* error;
  };
  const Row rows[] = {
      {"15-byte id", Bytes(15, 1), Bytes(32, 2), "the id must be 16 bytes"},
      {"17-byte id", Bytes(17, 1), Bytes(32, 2), "the id must be 16 bytes"},
      {"empty id", Bytes(), Bytes(32, 2), "the id must be 16 bytes"},
      {"empty secret", Bytes(16, 1), Bytes(), "no secret"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Initiator fresh;
    Bytes hello = {7};
    EXPECT_FALSE(fresh.begin(2, row.id, row.secret, hello, error));
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(hello, Bytes{7});
  }
  // Any non-empty secret length is allowed here.
  Initiator shortSecret;
  Bytes hello;
  EXPECT_TRUE(shortSecret.begin(1, Bytes(16, 1), Bytes(1, 2), hello, error));
}

TEST_F(HandshakeTest, ClientHelloChecks) {
  ASSERT_TRUE(initiator.begin(3, id, secret, clientHello, error));
  struct Row {
    const char* name;
    size_t index;
    uint8_t value;
  };
  const Row rows[] = {{"kind 0", 4, 0}, {"kind 4", 4, 4}, {"magic", 0, 'X'}, {"magic digit", 3, '2'}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes bad = clientHello;
    bad[row.index] = row.value;
    pl::cloud::Kind kind = 0;
    Bytes gotId;
    EXPECT_FALSE(Responder::parseClientHello(bad.data(), bad.size(), kind, gotId));
    Responder hub;
    Bytes sh;
    EXPECT_FALSE(hub.respond(bad.data(), secret, sh, error));
    EXPECT_EQ(error, "malformed ClientHello");
    EXPECT_TRUE(sh.empty());
  }
  pl::cloud::Kind kind = 0;
  Bytes gotId;
  EXPECT_FALSE(Responder::parseClientHello(clientHello.data(), 101, kind, gotId));
  EXPECT_TRUE(Responder::parseClientHello(clientHello.data(), 102, kind, gotId));
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(gotId, id);
  Bytes longer = clientHello;
  longer.push_back(0xEE);
  EXPECT_TRUE(Responder::parseClientHello(longer.data(), longer.size(), kind, gotId));

  Responder hub;
  Bytes sh;
  EXPECT_FALSE(hub.respond(clientHello.data(), Bytes(), sh, error));
  EXPECT_EQ(error, "no secret");
}

TEST_F(HandshakeTest, ResponderRefusesAnInvalidClientPoint) {
  ASSERT_TRUE(initiator.begin(2, id, secret, clientHello, error));
  Bytes bad = clientHello;
  std::fill(bad.begin() + 22, bad.begin() + 86, 0x01);  // (1..,1..) is not on the curve
  Bytes sh;
  EXPECT_FALSE(responder.respond(bad.data(), secret, sh, error));
  EXPECT_FALSE(error.empty());
  HandshakeResult result;
  Bytes finish(32, 0);
  EXPECT_FALSE(responder.verifyFinish(finish.data(), result));
}

TEST(RelayHandshakeFunctionsTest, MacsReadExactlyTheirSizes) {
  const Bytes secret = pl::RandomBytes(32);
  Bytes buffer = pl::RandomBytes(400);
  const Bytes a = pl::cloud::ServerMac(secret, buffer.data(), buffer.data() + 102, buffer.data() + 167);
  const Bytes b = pl::cloud::ClientMac(secret, buffer.data(), buffer.data() + 102);
  buffer[183] ^= 1;  // just past the server nonce
  EXPECT_EQ(pl::cloud::ServerMac(secret, buffer.data(), buffer.data() + 102, buffer.data() + 167), a);
  buffer[182] ^= 1;  // the nonce's last byte counts
  EXPECT_NE(pl::cloud::ServerMac(secret, buffer.data(), buffer.data() + 102, buffer.data() + 167), a);
  buffer[182] ^= 1;
  buffer[183] ^= 1;
  buffer[215] ^= 1;  // just past the ServerHello
  EXPECT_EQ(pl::cloud::ClientMac(secret, buffer.data(), buffer.data() + 102), b);
  buffer[214] ^= 1;  // its last byte counts
  EXPECT_NE(pl::cloud::ClientMac(secret, buffer.data(), buffer.data() + 102), b);
  EXPECT_EQ(a.size(), 32u);
}

}  // namespace
