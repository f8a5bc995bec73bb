/*
 * Tests the gate reply layer: ParseReply turns reply text into a Reply's ok, error, message and
 * body; the bytes and secret field readers decode body members; MakeOk and MakeError build replies
 * whose exact text is checked; DescribeError turns a code and detail into wide text for the user.
 * Most tests parse a reply and then read fields from its body, so they depend on ParseReply
 * keeping the whole object in body. The byte tests check the decoder against OpenSSL's Base64
 * rather than against itself.
 */
#include "foundation/Reply.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using pl::json::Value;
using pl::proto::Reply;

TEST(ParseReply, EnvelopeTable) {
  struct Row {
    const char* text;
    bool parsed;
    bool ok;
    const char* error;
    const char* message;
  };
  // Only a complete JSON object with nothing but white space around it parses. Inside one, ok is
  // true for true and for 1 but not for 0, "true" or null. Scalar error and message members read
  // as their text, such as 5 becoming "5". Array and object members read as empty.
  const Row rows[] = {
      {"", false, false, "", ""},
      {"[1]", false, false, "", ""},
      {"null", false, false, "", ""},
      {"\"ok\"", false, false, "", ""},
      {"{\"ok\":true", false, false, "", ""},
      {"{\"ok\":true} x", false, false, "", ""},
      {"{}", true, false, "", ""},
      {"{\"ok\":true,\"version\":7}", true, true, "", ""},
      {"{\"ok\":true,\"version\":1,\"grant\":{\"id\":\"g\"}}", true, true, "", ""},
      {"{\"ok\":1}", true, true, "", ""},
      {"{\"ok\":0}", true, false, "", ""},
      {"{\"ok\":\"true\"}", true, false, "", ""},
      {"{\"ok\":null}", true, false, "", ""},
      {"{\"ok\":false,\"version\":1,\"error\":\"bad_signature\",\"message\":\"sig\"}", true, false, "bad_signature",
       "sig"},
      {"{\"ok\":false,\"error\":5,\"message\":true}", true, false, "5", "true"},
      {"{\"ok\":false,\"error\":[],\"message\":{}}", true, false, "", ""},
      {" \n{\"message\":\"only\"}\n", true, false, "", "only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Reply reply;
    // Every field starts out stale, so each row shows that ParseReply overwrites all of them, on
    // failure as well as on success.
    reply.ok = true;
    reply.error = "stale";
    reply.message = "stale";
    reply.body = Value::parse("{\"stale\":1}");
    EXPECT_EQ(pl::proto::ParseReply(row.text, reply), row.parsed);
    EXPECT_EQ(reply.ok, row.ok);
    EXPECT_EQ(reply.error, row.error);
    EXPECT_EQ(reply.message, row.message);
    if (row.parsed) {
      EXPECT_EQ(reply.body, Value::parse(row.text));  // the whole object, every member
    } else {
      // A failed parse leaves body null rather than keeping the stale object.
      EXPECT_TRUE(reply.body.isNull());
    }
  }
}

// Standard padded Base64 from OpenSSL, independent of the decoder under test.
std::string OpenSslBase64(const std::vector<uint8_t>& bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes plus a
  // terminating NUL. For 65 bytes that is 4 * 22 + 1 = 89 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this resize drops it.
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(ReplyBytesField, DecodesBothAlphabets) {
  std::mt19937 rng(3);
  // Sizes 1, 2 and 3 cover each length remainder modulo three, so every padding case appears; 0
  // gives empty text.
  for (size_t size : {0u, 1u, 2u, 3u, 16u, 32u, 65u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const std::string standard = OpenSslBase64(bytes);
    std::string url = standard;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    // The URL-safe form swaps the two alphabet characters and drops the padding, so the decoder
    // must accept unpadded input.
    url.erase(std::remove(url.begin(), url.end(), '='), url.end());

    Reply reply;
    ASSERT_TRUE(pl::proto::ParseReply(pl::proto::MakeOk().dump(), reply));
    reply.body.set("url", url);
    reply.body.set("std", standard);
    // The sentinel shows that a successful read replaces the output instead of appending to it.
    std::vector<uint8_t> out = {0xEE};
    EXPECT_TRUE(reply.bytesField("url", out));
    EXPECT_EQ(out, bytes);
    out = {0xEE};
    EXPECT_TRUE(reply.bytesField("std", out));
    EXPECT_EQ(out, bytes);
  }
}

TEST(ReplyBytesField, Table) {
  struct Row {
    const char* name;
    const char* body;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  // Missing, null and array members read as success with no bytes. The number 1234 is decoded from
  // its text as four Base64 characters, giving three bytes.
  const Row rows[] = {
      {"missing member", "{}", true, {}},
      {"null member", "{\"b\":null}", true, {}},
      {"array member", "{\"b\":[\"AAAA\"]}", true, {}},
      {"AAAA", "{\"b\":\"AAAA\"}", true, {0, 0, 0}},
      {"white space skipped", "{\"b\":\" AA AA\\n\"}", true, {0, 0, 0}},
      {"padding ends the text", "{\"b\":\"AA==!!\"}", true, {0}},
      {"one character past a multiple of four", "{\"b\":\"AAAAA\"}", false, {}},
      {"character outside both alphabets", "{\"b\":\"AA*A\"}", false, {}},
      {"number read from its text", "{\"b\":1234}", true, {0xD7, 0x6D, 0xF8}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply reply;
    ASSERT_TRUE(pl::proto::ParseReply(row.body, reply));
    std::vector<uint8_t> out = {0xEE};
    EXPECT_EQ(reply.bytesField("b", out), row.ok);
    EXPECT_EQ(out, row.bytes);
    // The secret form reads alike and replaces what the secret held.
    pl::SecretBytes secret(std::vector<uint8_t>{0xEE});
    EXPECT_EQ(reply.secretBytesField("b", secret), row.ok);
    EXPECT_EQ(std::vector<uint8_t>(secret.data(), secret.data() + secret.size()), row.bytes);
  }
}

// secretTextField must give exactly what asString("") gives for the same member, and it replaces
// the old contents.
TEST(ReplySecretTextField, ReadsAsAsStringDoes) {
  const struct {
    const char* body;
    const char* text;
  } rows[] = {
      {"{}", ""},
      {"{\"t\":null}", ""},
      {"{\"t\":\"tok-en\"}", "tok-en"},
      {"{\"t\":12}", "12"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    Reply reply;
    ASSERT_TRUE(pl::proto::ParseReply(row.body, reply));
    pl::SecretString out("old");
    reply.secretTextField("t", out);
    EXPECT_EQ(out.view(), row.text);
    EXPECT_EQ(out.view(), reply.body.get("t").asString(""));
  }
}

TEST(ReplyWriters, ExactText) {
  // Members appear in a fixed order, ok then version, with later set() members after them.
  EXPECT_EQ(pl::proto::MakeOk().dump(), "{\"ok\":true,\"version\":1}");
  Value ok = pl::proto::MakeOk();
  ok.set("challenge", "abc");
  EXPECT_EQ(ok.dump(), "{\"ok\":true,\"version\":1,\"challenge\":\"abc\"}");

  const Value err = pl::proto::MakeError("bad\"code", "line\nbreak \xC3\xA9");
  // The expected quoting comes from QuoteString, so this checks that MakeError escapes through it
  // without restating the escape rules.
  EXPECT_EQ(err.dump(), "{\"ok\":false,\"version\":1,\"error\":" + pl::json::QuoteString("bad\"code") +
                            ",\"message\":" + pl::json::QuoteString("line\nbreak \xC3\xA9") + "}");
  // MakeError always writes message, even when it is empty.
  EXPECT_EQ(pl::proto::MakeError("rate_limited", "").dump(),
            "{\"ok\":false,\"version\":1,\"error\":\"rate_limited\",\"message\":\"\"}");

  Reply reply;
  ASSERT_TRUE(pl::proto::ParseReply(err.dump(), reply));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "bad\"code");
  EXPECT_EQ(reply.message, "line\nbreak \xC3\xA9");
  // Indented output from dump(2) must parse like the compact form.
  ASSERT_TRUE(pl::proto::ParseReply(ok.dump(2), reply));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.body.get("challenge").text, "abc");
}

TEST(DescribeError, Table) {
  const std::wstring enrolHint = L"\nCheck on the target machine:\n    PelloraGate.exe check-code <CODE>";
  const std::wstring geoHint =
      L"\nIf this is your address, add the country to the list on the target machine:\n"
      L"    PelloraGate.exe geo allow <CODE>";
  struct Row {
    const char* code;
    const char* detail;
    std::wstring text;
  };
  // Codes match only exactly: a case change or a trailing space falls through to the fallback.
  // Most known codes ignore the detail. The enrollment and country codes put a non-empty detail,
  // converted from UTF-8, between the headline and the hint. An unknown code shows the detail, or
  // else the code itself, or else a generic text.
  const Row rows[] = {
      {"rate_limited", "ignored", L"Too many attempts. Wait and try again."},
      {"rate_limited", "", L"Too many attempts. Wait and try again."},
      {"bad_signature", "x", L"The key's signature failed verification."},
      {"counter_replay", "x",
       L"The key's counter did not increase \x2014 possible replay attempt. Connection rejected."},
      {"challenge_expired", "x", L"Confirmation timed out. Try again."},
      {"unknown_credential", "x", L"This key is not enrolled on the target machine."},
      {"user_presence_required", "x", L"Physical confirmation on the key is required."},
      {"no_credentials_enrolled", "x", L"No FIDO key has been enrolled on this machine yet.\nEnroll a key for this host."},
      {"bad_enrollment_code", "", L"Enrollment code not accepted.\n" + enrolHint},
      {"bad_enrollment_code", "code expired", L"Enrollment code not accepted.\ncode expired\n" + enrolHint},
      {"country_not_allowed", "",
       L"Access from your country is blocked by the target machine's settings.\n" + geoHint},
      {"country_not_allowed", "\xD0\xA0\xD0\xA4",
       L"Access from your country is blocked by the target machine's settings.\n\x0420\x0424\n" + geoHint},
      {"Rate_Limited", "", L"Rate_Limited"},
      {"rate_limited ", "", L"rate_limited "},
      {"other_code", "the gate's own words", L"the gate's own words"},
      {"other_code", "", L"other_code"},
      {"", "detail only", L"detail only"},
      {"", "", L"Unknown gate error."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.code) + " / " + row.detail);
    EXPECT_EQ(pl::proto::DescribeError(row.code, row.detail), row.text);
  }
  // The empty-detail form is headline, empty line, hint: no detail line between.
  EXPECT_EQ(pl::proto::DescribeError("bad_enrollment_code", "").find(L"accepted.\n\nCheck"), 20u);
}

}  // namespace
