/*
 * Checks the signed manifest of a gate: an id, an org, a version, a policy and a list of
 * credentials, each with a public key, a role and access conditions. CanonicalManifest turns a
 * Manifest into one fixed compact text, pinned here against a hand-written golden string.
 * ParseManifest reads JSON in any member order or spacing, ignores unknown members and applies
 * defaults, and its checks are pinned by a table of error texts. The signature flow is then traced
 * end to end: the producer signs CanonicalManifest of its record, and the receiver parses the
 * received JSON, rebuilds the canonical text and verifies the signature over it. Any changed value
 * must make that check fail.
 */
#include "cloud/Manifest.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "cloud/SigningKey.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace {

using pl::cloud::Manifest;
using pl::cloud::ManifestCredential;
using pl::json::Value;

constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
// 32 characters. The parser refuses 31 or 33, as the table below shows.
const std::string kGateId = "0123456789abcdef0123456789abcdef";
// The public key travels as a JSON text inside a string member, which is why the golden text
// escapes its quotes.
const std::string kKeyText = R"({"alg":-7,"kty":"EC2","crv":1,"x":"AQID","y":"BAUG"})";

// The canonical text of the manifest below, written out by hand: members in
// the fixed order, no white space, the key text escaped as a JSON string.
const std::string kGolden =
    R"({"v":1,"gateId":"0123456789abcdef0123456789abcdef","orgId":"org-7","version":42,)"
    R"("issuedAt":1767225600,"policy":{"managedOnly":true,"leaderLeft":"next"},"credentials":[)"
    R"({"id":"q83vEjRW","publicKey":"{\"alg\":-7,\"kty\":\"EC2\",\"crv\":1,\"x\":\"AQID\",\"y\":\"BAUG\"}",)"
    R"("aaguid":"ee882879-721c-4913-9775-3dfcce97072a","label":"Ops \"night\"\tteam é","role":"lead",)"
    R"("conditions":{"days":[1,5],"from":"08:00","to":"18:30","tz":"Europe/Moscow","countries":["RU"],)"
    R"("until":1893456000,"rdp":true,"stream":false,"files":true}},)"
    R"({"id":"AAEC","publicKey":"{\"alg\":-7,\"kty\":\"EC2\",\"crv\":1,\"x\":\"AQID\",\"y\":\"BAUG\"}",)"
    R"("aaguid":"","label":"","role":"watch","conditions":{"days":[],"from":"","to":"","tz":"",)"
    R"("countries":[],"until":0,"rdp":true,"stream":true,"files":true}}]})";

// The first credential fills every field. Its label holds a quote, a tab and the two UTF-8 bytes
// of the é in kGolden, so that escaping shows in the canonical text. The second credential leaves
// aaguid, label and conditions at their defaults, which come out as empty strings and default
// conditions.
Manifest SampleManifest() {
  Manifest m;
  m.gateId = kGateId;
  m.orgId = "org-7";
  m.version = 42;
  m.issuedAt = kNow;
  m.managedOnly = true;
  m.leaderLeft = "next";
  ManifestCredential a;
  a.id = "q83vEjRW";
  a.publicKey = kKeyText;
  a.aaguid = "ee882879-721c-4913-9775-3dfcce97072a";
  a.label = "Ops \"night\"\tteam \xC3\xA9";
  a.role = "lead";
  a.conditions.days = {1, 5};
  a.conditions.from = "08:00";
  a.conditions.to = "18:30";
  a.conditions.tz = "Europe/Moscow";
  a.conditions.countries = {"RU"};
  a.conditions.until = 1893456000;
  a.conditions.stream = false;
  ManifestCredential b;
  b.id = "AAEC";
  b.publicKey = kKeyText;
  b.role = "watch";
  m.credentials = {a, b};
  return m;
}

// A JSON object with the members in reverse order, recursively, so a test
// can feed the parser a differently ordered text.
Value Reversed(const Value& v) {
  // Arrays keep their element order but each element is reversed recursively. Scalars come back
  // unchanged. Objects are rebuilt from the last key to the first using the parallel keys and
  // items vectors.
  if (v.isArray()) {
    Value out = Value::Array();
    for (const Value& item : v.items) out.push(Reversed(item));
    return out;
  }
  if (!v.isObject()) return v;
  Value out = Value::Object();
  // i-- > 0 visits size-1 down to 0 and never underflows, including when the object is empty.
  for (size_t i = v.keys.size(); i-- > 0;) out.set(v.keys[i], Reversed(v.items[i]));
  return out;
}

TEST(ManifestTest, CanonicalTextIsTheGoldenText) {
  EXPECT_EQ(pl::cloud::CanonicalManifest(SampleManifest()), kGolden);

  // With no credentials, the list is still written as the last member. 17 is the length of
  // "credentials":[] followed by the closing brace.
  Manifest empty = SampleManifest();
  empty.credentials.clear();
  const std::string text = pl::cloud::CanonicalManifest(empty);
  EXPECT_NE(text.find(R"("credentials":[])"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 17), R"("credentials":[]})");
}

TEST(ManifestTest, ParsingThenCanonicalIgnoresOrderAndWhiteSpace) {
  const Value built = pl::cloud::BuildManifestJson(SampleManifest());
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"compact", built.dump(-1)},
      {"indented", built.dump(2)},
      {"reversed members", Reversed(built).dump(4)},
      {"extra spacing and unknown members",
       "\n\t{ \"extra\" : [1, 2, {\"x\": null}] , " + Reversed(built).dump(-1).substr(1)},
  };
  for (const auto& [name, text] : inputs) {
    SCOPED_TRACE(name);
    Manifest parsed;
    std::string error;
    ASSERT_TRUE(pl::cloud::ParseManifest(Value::parse(text), parsed, error, kNow)) << error;
    EXPECT_EQ(pl::cloud::CanonicalManifest(parsed), kGolden);
  }
}

TEST(ManifestTest, ParseChecksTable) {
  struct Row {
    const char* name;
    std::string json;
    std::string error;
  };
  const std::string head = R"({"v":1,"gateId":")" + kGateId + R"(","orgId":"o","version":1,)";
  const std::string key = R"("publicKey":")" + std::string(R"({\"alg\":-7,\"kty\":\"EC2\",\"crv\":1,\"x\":\"AQID\",\"y\":\"BAUG\"})") + R"(")";
  const auto cred = [&](const std::string& body) { return head + R"("credentials":[{)" + body + "}]}"; };
  // The version is kept at full width, so 4294967297 is reported whole. A missing v is reported as
  // v0. A bad gateId length, an empty orgId and version 0 share one message. A credential error is
  // prefixed with its label in quotes, and condition errors are the AccessConditions texts passed
  // through.
  const std::vector<Row> rows = {
      {"array", "[]", "manifest is not an object"},
      {"string", R"("manifest")", "manifest is not an object"},
      {"no v", R"({"gateId":")" + kGateId + R"(","orgId":"o","version":1,"credentials":[]})",
       "unsupported manifest format v0"},
      {"v 2", R"({"v":2,"credentials":[]})", "unsupported manifest format v2"},
      {"v 2^32+1 does not wrap to 1", R"({"v":4294967297,"credentials":[]})", "unsupported manifest format v4294967297"},
      {"31-character gateId", R"({"v":1,"gateId":")" + kGateId.substr(1) + R"(","orgId":"o","version":1})",
       "manifest without gateId, orgId or version"},
      {"33-character gateId", R"({"v":1,"gateId":")" + kGateId + R"(x","orgId":"o","version":1})",
       "manifest without gateId, orgId or version"},
      {"empty orgId", R"({"v":1,"gateId":")" + kGateId + R"(","orgId":"","version":1})",
       "manifest without gateId, orgId or version"},
      {"version 0", R"({"v":1,"gateId":")" + kGateId + R"(","orgId":"o","version":0})",
       "manifest without gateId, orgId or version"},
      {"leaderLeft other", head + R"("policy":{"leaderLeft":"stay"},"credentials":[]})",
       "policy.leaderLeft must be host or next"},
      {"leaderLeft object", head + R"("policy":{"leaderLeft":{}},"credentials":[]})",
       "policy.leaderLeft must be host or next"},
      {"leaderLeft null", head + R"("policy":{"leaderLeft":null},"credentials":[]})",
       "policy.leaderLeft must be host or next"},
      {"no credentials", head + "\"issuedAt\":5}", "credentials must be an array"},
      {"credentials object", head + R"("credentials":{}})", "credentials must be an array"},
      {"empty id", cred(R"("id":"","label":"Ops",)" + key + R"(,"role":"lead")"),
       "credential 'Ops': malformed id or public key"},
      {"undecodable id", cred(R"("id":"a$b","label":"Ops",)" + key + R"(,"role":"lead")"),
       "credential 'Ops': malformed id or public key"},
      {"unreadable key", cred(R"("id":"AAEC","label":"Ops","publicKey":"{}","role":"lead")"),
       "credential 'Ops': malformed id or public key"},
      {"role admin", cred(R"("id":"AAEC","label":"Ops",)" + key + R"(,"role":"admin")"),
       "credential 'Ops': role must be lead or watch"},
      {"bad days", cred(R"("id":"AAEC","label":"Ops",)" + key + R"(,"role":"watch","conditions":{"days":[9]})"),
       "credential 'Ops': days must be 1 (Monday) .. 7 (Sunday)"},
      {"expired", cred(R"("id":"AAEC","label":"Ops",)" + key + R"(,"role":"watch","conditions":{"until":100})"),
       "credential 'Ops': until must be 0 or a unix time in the future"},
      {"flag as text", cred(R"("id":"AAEC","label":"Ops",)" + key + R"(,"role":"watch","conditions":{"rdp":"no"})"),
       "credential 'Ops': rdp must be true or false"},
      {"conditions array", cred(R"("id":"AAEC","label":"",)" + key + R"(,"role":"watch","conditions":[])"),
       "credential '': conditions must be an object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Manifest m;
    std::string error;
    EXPECT_FALSE(pl::cloud::ParseManifest(Value::parse(row.json), m, error, kNow));
    EXPECT_EQ(error, row.error);
  }

  // The expired credential is accepted when the check is off (now 0).
  Manifest m;
  std::string error;
  // With now 0 the end-time check is off, as for AccessConditions, and until keeps the past value
  // 100.
  ASSERT_TRUE(pl::cloud::ParseManifest(
      Value::parse(cred(R"("id":"AAEC","label":"Ops",)" + key + R"(,"role":"watch","conditions":{"until":100})")),
      m, error, 0))
      << error;
  ASSERT_EQ(m.credentials.size(), 1u);
  EXPECT_EQ(m.credentials[0].conditions.until, 100);
}

TEST(ManifestTest, DefaultsWhenPolicyAndConditionsAreAbsent) {
  const std::string text = R"({"v":1,"gateId":")" + kGateId +
                           R"(","orgId":"o","version":3,"credentials":[{"id":"AAEC","publicKey":")" +
                           R"({\"alg\":-7,\"kty\":\"EC2\",\"crv\":1,\"x\":\"AQID\",\"y\":\"BAUG\"})" +
                           R"(","role":"lead"}]})";
  Manifest m;
  // Preset to true, so the false below shows that parsing resets fields rather than keeping old
  // values.
  m.managedOnly = true;  // reset by the parser
  std::string error;
  ASSERT_TRUE(pl::cloud::ParseManifest(Value::parse(text), m, error, kNow)) << error;
  EXPECT_FALSE(m.managedOnly);
  // Without a policy, leaderLeft becomes "host" and managedOnly becomes false. Without issuedAt
  // the time is 0, and without conditions the credential gets the defaults.
  EXPECT_EQ(m.leaderLeft, "host");
  EXPECT_EQ(m.issuedAt, 0);
  ASSERT_EQ(m.credentials.size(), 1u);
  const pl::cloud::AccessConditions& c = m.credentials[0].conditions;
  EXPECT_TRUE(c.rdp && c.stream && c.files);
  EXPECT_TRUE(c.days.empty() && c.tz.empty() && c.until == 0);
}

TEST(ManifestTest, DigestIsSha256OfTheText) {
  const std::string text = pl::cloud::CanonicalManifest(SampleManifest());
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(text.data(), text.size(), expected, &length, EVP_sha256(), nullptr), 1);
  // The digest must equal OpenSSL's own SHA-256 of the same canonical text.
  EXPECT_EQ(pl::cloud::ManifestDigest(text), std::vector<uint8_t>(expected, expected + length));
  // FIPS 180-2, appendix B.1.
  EXPECT_EQ(pl::HexEncode(pl::cloud::ManifestDigest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The producer signs the canonical text of its record; the gate receives the
// JSON in any order and spacing, parses it and checks the signature over its
// own canonical text. Any changed value must break the check.
TEST(ManifestTest, SignatureOverCanonicalTextSurvivesTransport) {
  pl::cloud::SigningKeyPair signer;
  std::string error;
  // A fresh key pair per run, so the test relies on no stored key.
  ASSERT_TRUE(pl::cloud::GenerateSigningKey(signer, error)) << error;
  const Manifest sent = SampleManifest();
  std::string signature;
  ASSERT_TRUE(pl::cloud::SignManifest(pl::cloud::CanonicalManifest(sent), signer.privatePem, "", signature, error))
      << error;

  // Runs the receiver's path: parse, rebuild the canonical text, verify. A parse failure is also
  // recorded as a test failure.
  const auto verifyReceived = [&](const Value& received) {
    Manifest parsed;
    std::string parseError;
    EXPECT_TRUE(pl::cloud::ParseManifest(received, parsed, parseError, kNow)) << parseError;
    return pl::cloud::VerifyManifestSignature(pl::cloud::CanonicalManifest(parsed), signer.publicKey, signature);
  };
  // The signed record is sent reversed and indented, so a pass shows that order and spacing are
  // irrelevant to the signature.
  const Value wire = Reversed(pl::cloud::BuildManifestJson(sent));
  EXPECT_TRUE(verifyReceived(Value::parse(wire.dump(2))));

  struct Change {
    const char* name;
    std::string from;
    std::string to;
  };
  // Each change replaces the first match of one value text. "role":"watch" occurs only in the
  // second credential, so raising it to "lead" changes exactly one field.
  const std::vector<Change> changes = {
      {"role raised", R"("role":"watch")", R"("role":"lead")"},
      {"weekday added", R"("days":[1,5])", R"("days":[1,5,6])"},
      {"flag turned on", R"("stream":false)", R"("stream":true)"},
      {"end time moved", "1893456000", "1893456001"},
      {"policy changed", R"("leaderLeft":"next")", R"("leaderLeft":"host")"},
  };
  // Compact form, so the search strings, which contain no spaces, match the text exactly.
  const std::string text = wire.dump(-1);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const size_t at = text.find(change.from);
    ASSERT_NE(at, std::string::npos);
    std::string tampered = text;
    tampered.replace(at, change.from.size(), change.to);
    // The tampered text still parses with valid values, so the failure comes from the signature
    // alone.
    EXPECT_FALSE(verifyReceived(Value::parse(tampered)));
  }
}

}  // namespace
