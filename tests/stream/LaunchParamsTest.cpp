/*
 * Checks how LaunchParams is written to and read from JSON. toJson must reproduce a hand-written
 * golden text for a default record, and fromJson must read back any record it wrote into equal
 * fields. Parse wraps member text behind a valid role and two all-zero 72-digit key strings, so
 * each case tests only its own members. ExpectEqual compares the records field by field, with keys
 * compared as hex text. Other tests pin failure messages, number clamping, codec and color words,
 * relay filtering and merging, and that writing keys leaves no hex copy of them in freed heap
 * memory.
 */
#include "stream/LaunchParams.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "foundation/Common.h"
#include "tests/stream/HexUtil.h"
#include "tests/support/FreedMemoryWatch.h"


namespace pl::stream {
namespace {

using pl::test::FreedCopiesOf;
using test::Hex;

// The default record's text, written out by hand: it pins every key, its
// order and its form, which the viewer program reads.
const char kDefaultJson[] = R"({
  "role": "viewer",
  "connId": 0,
  "hostToViewer": "000000000000000000000000000000000000000000000000000000000000000000000000",
  "viewerToHost": "000000000000000000000000000000000000000000000000000000000000000000000000",
  "localPort": 0,
  "candidates": [],
  "relays": [],
  "handshakeTimeoutMs": 20000,
  "bias": 50,
  "automatic": true,
  "maxFps": 0,
  "maxBitrate": 0,
  "codec": "auto",
  "color": "auto",
  "audio": true,
  "microphone": false,
  "opus": true,
  "files": true,
  "clipboard": false,
  "echoCancel": false,
  "microphoneOutDevice": "",
  "injectInput": true,
  "allowHardware": true,
  "encoder": "auto",
  "decoder": "auto",
  "fullscreen": false,
  "startCaptured": false,
  "fitDisplay": false,
  "vsync": false,
  "pacing": "auto",
  "overlay": false,
  "tracePath": "",
  "title": "",
  "language": "",
  "participantId": 0,
  "participantLabel": "",
  "participantRole": "lead",
  "share": true,
  "leaderLeft": "host",
  "inviteToken": "",
  "gateHost": "",
  "gatePort": 0,
  "gateThumbprint": ""
})";

// Key then salt: with a 32-byte key and 4-byte salt that is 64 + 8 = 72 digits, the length every
// accepted key string in these tests has.
std::string KeyText(const DirectionKeys& k) { return Hex(k.key) + Hex(k.salt); }

// Each field is checked on its own so a failure names the field that differs. The relay count is
// asserted first, so lists of different length stop the check instead of indexing past the shorter
// one.
void ExpectEqual(const LaunchParams& a, const LaunchParams& b) {
  EXPECT_EQ(a.role, b.role);
  EXPECT_EQ(a.connId, b.connId);
  EXPECT_EQ(KeyText(a.keys.hostToViewer), KeyText(b.keys.hostToViewer));
  EXPECT_EQ(KeyText(a.keys.viewerToHost), KeyText(b.keys.viewerToHost));
  EXPECT_EQ(a.localPort, b.localPort);
  EXPECT_EQ(a.candidates, b.candidates);
  ASSERT_EQ(a.relays.size(), b.relays.size());
  for (size_t i = 0; i < a.relays.size(); ++i) {
    EXPECT_EQ(a.relays[i].address, b.relays[i].address);
    EXPECT_EQ(a.relays[i].token, b.relays[i].token);
    EXPECT_EQ(a.relays[i].name, b.relays[i].name);
  }
  EXPECT_EQ(a.handshakeTimeoutMs, b.handshakeTimeoutMs);
  EXPECT_EQ(a.bias, b.bias);
  EXPECT_EQ(a.automatic, b.automatic);
  EXPECT_EQ(a.maxFps, b.maxFps);
  EXPECT_EQ(a.maxBitrate, b.maxBitrate);
  EXPECT_EQ(a.codec, b.codec);
  EXPECT_EQ(a.color, b.color);
  EXPECT_EQ(a.audio, b.audio);
  EXPECT_EQ(a.microphone, b.microphone);
  EXPECT_EQ(a.opus, b.opus);
  EXPECT_EQ(a.files, b.files);
  EXPECT_EQ(a.clipboard, b.clipboard);
  EXPECT_EQ(a.echoCancel, b.echoCancel);
  EXPECT_EQ(a.microphoneOutDevice, b.microphoneOutDevice);
  EXPECT_EQ(a.injectInput, b.injectInput);
  EXPECT_EQ(a.allowHardware, b.allowHardware);
  EXPECT_EQ(a.encoder, b.encoder);
  EXPECT_EQ(a.decoder, b.decoder);
  EXPECT_EQ(a.fullscreen, b.fullscreen);
  EXPECT_EQ(a.startCaptured, b.startCaptured);
  EXPECT_EQ(a.fitDisplay, b.fitDisplay);
  EXPECT_EQ(a.vsync, b.vsync);
  EXPECT_EQ(a.pacing, b.pacing);
  EXPECT_EQ(a.overlay, b.overlay);
  EXPECT_EQ(a.tracePath, b.tracePath);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.language, b.language);
  EXPECT_EQ(a.participantId, b.participantId);
  EXPECT_EQ(a.participantLabel, b.participantLabel);
  EXPECT_EQ(a.participantRole, b.participantRole);
  EXPECT_EQ(a.share, b.share);
  EXPECT_EQ(a.leaderLeft, b.leaderLeft);
  // The golden default text has no controlSocket key, yet the non-default round trip expects one
  // in its output, so this field is written only in some cases and must still compare equal after
  // reading.
  EXPECT_EQ(a.controlSocket, b.controlSocket);
  EXPECT_EQ(a.inviteToken, b.inviteToken);
  EXPECT_EQ(a.gateHost, b.gateHost);
  EXPECT_EQ(a.gatePort, b.gatePort);
  EXPECT_EQ(a.gateThumbprint, b.gateThumbprint);
}

// Parses `body` (members without braces) behind a valid role and keys.
LaunchParams Parse(const std::string& body) {
  // 72 zero digits fill one direction's key and salt; Failures shows that 70 or 74 digits are
  // refused.
  const std::string zeros(72, '0');
  // An empty body adds no comma, so Parse("") yields just the required members and every other
  // field keeps its default.
  const std::string text = R"({"role":"viewer","hostToViewer":")" + zeros + R"(","viewerToHost":")" + zeros + "\"" +
                           (body.empty() ? "" : "," + body) + "}";
  LaunchParams p;
  std::string error;
  // EXPECT_TRUE rather than ASSERT_TRUE because fatal gtest assertions need a void function; on
  // failure the untouched default p is returned.
  EXPECT_TRUE(LaunchParams::fromJson(text, p, error)) << error << " in " << text;
  return p;
}

TEST(LaunchParamsTest, DefaultGoldenTextAndRoundTrip) {
  const LaunchParams defaults;
  EXPECT_EQ(defaults.toJson(), kDefaultJson);
  LaunchParams back;
  // back starts with role and bias changed, so the round trip proves fromJson overwrites them from
  // the text instead of keeping what was there.
  back.role = 1;
  back.bias = 7;
  std::string error;
  ASSERT_TRUE(LaunchParams::fromJson(kDefaultJson, back, error)) << error;
  ExpectEqual(back, defaults);
}

// Every field is moved off its default, with extremes such as port 65535, a participant id of 2^32
// - 1, wide strings holding Cyrillic, an accented letter, a code point above U+FFFF and an
// embedded quote. Each writer, each reader and the string escaping are therefore exercised.
TEST(LaunchParamsTest, AllNonDefaultRoundTrip) {
  LaunchParams p;
  p.role = 1;
  p.connId = 0xFEDCBA98;
  for (int i = 0; i < 32; ++i) {
    p.keys.hostToViewer.key[i] = static_cast<uint8_t>(i * 7 + 1);
    p.keys.viewerToHost.key[i] = static_cast<uint8_t>(255 - i);
  }
  p.keys.hostToViewer.salt = {0xA0, 0xB1, 0xC2, 0xD3};
  p.keys.viewerToHost.salt = {1, 2, 3, 4};
  p.localPort = 65535;
  p.candidates = {"203.0.113.9:4000", "[2001:db8::9]:4000"};
  p.relays = {{"relay-a.example:3478", "00112233445566778899aabbccddeeff", "A"},
              {"203.0.113.20:3478", "ffeeddccbbaa99887766554433221100", ""}};
  p.handshakeTimeoutMs = 1234;
  p.bias = 100;
  p.automatic = false;
  p.maxFps = 144;
  p.maxBitrate = 4000000000u;
  p.codec = CodecPreference::Av1;
  p.color = ColorPreference::Hdr;
  p.audio = false;
  p.microphone = true;
  p.opus = false;
  p.files = false;
  p.clipboard = true;
  p.echoCancel = true;
  p.microphoneOutDevice = L"Гарнитура \"USB\"";
  p.injectInput = false;
  p.allowHardware = false;
  p.encoder = "nvenc";
  p.decoder = "vaapi";
  p.fullscreen = true;
  p.startCaptured = true;
  p.fitDisplay = true;
  p.vsync = true;
  p.pacing = "strict";
  p.overlay = true;
  p.tracePath = L"/tmp/trace\u00e9.log";
  p.title = L"Ünïcode \U0001F600 title";
  p.language = "ru";
  p.participantId = 4294967295u;
  p.participantLabel = "Ann";
  p.participantRole = 2;
  p.share = false;
  p.leaderLeft = "next";
  p.controlSocket = "/run/user/1000/agent.sock";
  p.inviteToken = "invite";
  p.gateHost = "gate.example";
  p.gatePort = 7440;
  p.gateThumbprint = std::string(64, 'a');

  const std::string text = p.toJson();
  // The key is written as one string of key digits then salt digits, the same form KeyText builds.
  EXPECT_NE(text.find("\"hostToViewer\": \"" + KeyText(p.keys.hostToViewer) + "\""), std::string::npos);
  EXPECT_NE(text.find("\"controlSocket\""), std::string::npos);
  EXPECT_NE(text.find("\"maxBitrate\": 4000000000"), std::string::npos);
  LaunchParams back;
  std::string error;
  ASSERT_TRUE(LaunchParams::fromJson(text, back, error)) << error;
  ExpectEqual(back, p);
  // Writing the read-back record gives identical text, so nothing is lost, reordered or written
  // differently.
  EXPECT_EQ(back.toJson(), text);
}

// The text carries both keys in hexadecimal; writing it must leave no copy
// of their digits in memory handed back to the heap (the caller wipes the
// text it gets).
TEST(LaunchParamsTest, KeyTextsLeaveNoCopyInFreedMemory) {
  LaunchParams p;
  for (int i = 0; i < 32; ++i) {
    p.keys.hostToViewer.key[i] = static_cast<uint8_t>(0x80 + i);
    p.keys.viewerToHost.key[i] = static_cast<uint8_t>(0x40 + 3 * i);
  }
  // Forty candidates are set so the output must grow through larger buffers while toJson writes
  // it.
  p.candidates.assign(40, "[2001:db8::1234:5678]:40000");  // enough text for the output to grow
  for (const DirectionKeys* keys : {&p.keys.hostToViewer, &p.keys.viewerToHost}) {
    // The needle is the hex of the first 12 key bytes (24 digits). Each direction is searched
    // separately so a stray copy is tied to its key.
    const std::string needle = Hex(keys->key.data(), 12);
    SCOPED_TRACE(needle);
    bool written = false;
    // The lambda wipes its own output with SecureClear before it is destroyed. Any freed copy that
    // is found must then be an intermediate one made while writing.
    const int copies = FreedCopiesOf(needle, [&] {
      std::string text = p.toJson();
      written = text.find(needle) != std::string::npos;
      pl::SecureClear(text);
    });
    // written keeps the test from passing for nothing: if the digits never appeared in the output,
    // zero freed copies would prove nothing.
    EXPECT_TRUE(written);
    EXPECT_EQ(copies, 0);
  }
}

TEST(LaunchParamsTest, Failures) {
  const std::string zeros(72, '0');
  struct Row {
    std::string name, text, error;
  };
  // The rows show the order of checks. Non-object or unparsable text fails first. Next the role
  // fails unless it is the lowercase string host or viewer, so "Host" and the number 1 both fail.
  // Last, a key string of 70 or 74 digits or with a non-hex character is reported as malformed.
  const Row rows[] = {
      {"array", "[]", "launch parameters are not a JSON object"},
      {"null", "null", "launch parameters are not a JSON object"},
      {"broken", "{\"role\":", "launch parameters are not a JSON object"},
      {"no role", "{}", "role must be host or viewer"},
      {"Host", R"({"role":"Host"})", "role must be host or viewer"},
      {"role number", R"({"role":1})", "role must be host or viewer"},
      {"no keys", R"({"role":"host"})", "session keys are malformed"},
      {"70 digits", R"({"role":"host","hostToViewer":")" + std::string(70, '0') + R"(","viewerToHost":")" + zeros + "\"}",
       "session keys are malformed"},
      {"74 digits", R"({"role":"host","hostToViewer":")" + zeros + R"(","viewerToHost":")" + std::string(74, '0') + "\"}",
       "session keys are malformed"},
      {"not hex", R"({"role":"host","hostToViewer":")" + std::string(71, '0') + R"(g","viewerToHost":")" + zeros + "\"}",
       "session keys are malformed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LaunchParams out;
    // connId is preset to 77 so the test can see that a failed fromJson leaves the whole output
    // record unchanged.
    out.connId = 77;
    std::string error;
    EXPECT_FALSE(LaunchParams::fromJson(row.text, out, error));
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(out.connId, 77u);  // untouched on failure
  }
}

TEST(LaunchParamsTest, KeysAcceptUpperCase) {
  std::string hex;
  // 36 pairs of A5 make the 72 digits. key[0] and salt[3], the first and last bytes, both read
  // 0xA5, so uppercase hex is accepted across key and salt. The role host reads as 1.
  for (int i = 0; i < 36; ++i) hex += "A5";
  const std::string text = R"({"role":"host","hostToViewer":")" + hex + R"(","viewerToHost":")" + hex + "\"}";
  LaunchParams p;
  std::string error;
  ASSERT_TRUE(LaunchParams::fromJson(text, p, error)) << error;
  EXPECT_EQ(p.role, 1);
  EXPECT_EQ(p.keys.hostToViewer.key[0], 0xA5);
  EXPECT_EQ(p.keys.viewerToHost.salt[3], 0xA5);
}

TEST(LaunchParamsTest, NumbersAreClampedAndPortsChecked) {
  struct Row {
    const char* name;
    std::string body;
    int32_t bias;
    uint16_t localPort, gatePort;
    uint32_t connId;
  };
  // bias is clamped into 0..100. 150 gives 100 and -3 gives 0, and 4294967346 = 2^32 + 50 still
  // gives 100, so the value is not cut to 32 bits first. Ports outside 0..65535 keep the default 0
  // instead of clamping. A connId of 4294967301 = 2^32 + 5 clamps to 4294967295.
  const Row rows[] = {
      {"defaults", "", 50, 0, 0, 0},
      {"bias 150", R"("bias":150)", 100, 0, 0, 0},
      {"bias -3", R"("bias":-3)", 0, 0, 0, 0},
      {"bias past 32 bits", R"("bias":4294967346)", 100, 0, 0, 0},
      {"ports in range", R"("localPort":1,"gatePort":65535)", 50, 1, 65535, 0},
      {"port 70000 keeps default", R"("localPort":70000,"gatePort":70000)", 50, 0, 0, 0},
      {"negative port", R"("localPort":-1,"gatePort":-7440)", 50, 0, 0, 0},
      {"connId max", R"("connId":4294967295)", 50, 0, 0, 4294967295u},
      {"connId past 32 bits", R"("connId":4294967301)", 50, 0, 0, 4294967295u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LaunchParams p = Parse(row.body);
    EXPECT_EQ(p.bias, row.bias);
    EXPECT_EQ(p.localPort, row.localPort);
    EXPECT_EQ(p.gatePort, row.gatePort);
    EXPECT_EQ(p.connId, row.connId);
  }
  // Exponent form is read too: 1e12 clamps maxBitrate to the unsigned 32-bit top and -1e12 clamps
  // maxFps to INT32_MIN.
  EXPECT_EQ(Parse(R"("maxBitrate":1e12,"maxFps":-1e12)").maxBitrate, 4294967295u);
  EXPECT_EQ(Parse(R"("maxFps":-1e12)").maxFps, INT32_MIN);
}

TEST(LaunchParamsTest, WordsAndPreferences) {
  // Matching is case sensitive: "watch" gives 2 while "WATCH" gives 1. An unknown leaderLeft falls
  // back to "host", and empty encoder or pacing text falls back to "auto".
  EXPECT_EQ(Parse(R"("participantRole":"watch")").participantRole, 2);
  EXPECT_EQ(Parse(R"("participantRole":"WATCH")").participantRole, 1);
  EXPECT_EQ(Parse(R"("leaderLeft":"next")").leaderLeft, "next");
  EXPECT_EQ(Parse(R"("leaderLeft":"anyone")").leaderLeft, "host");
  EXPECT_EQ(Parse(R"("encoder":"","pacing":"")").encoder, "auto");
  EXPECT_EQ(Parse(R"("pacing":"")").pacing, "auto");

  // h.265 and sdr10 are aliases; toJson writes the names hevc and 10bit, so an alias does not
  // survive a round trip as typed.
  LaunchParams p = Parse(R"("codec":"h.265","color":"sdr10")");
  EXPECT_EQ(p.codec, CodecPreference::Hevc);
  EXPECT_EQ(p.color, ColorPreference::Bit10);
  const std::string text = p.toJson();
  EXPECT_NE(text.find("\"codec\": \"hevc\""), std::string::npos);
  EXPECT_NE(text.find("\"color\": \"10bit\""), std::string::npos);
  // A codec word that is not in the table, such as vp9, reads as Auto.
  EXPECT_EQ(Parse(R"("codec":"vp9")").codec, CodecPreference::Auto);

  struct Row {
    const char* name;
    uint8_t codec, color;
  };
  // Each word goes to both parsers, so a codec word must read as 0 for color and a color word as 0
  // for codec. Codecs are 1..3 for H.264, HEVC and AV1, and colors are 1..4 for 8-bit, 10-bit,
  // 4:4:4 and HDR. Upper-case AV1 and HDR give 0.
  const Row names[] = {{"h264", 1, 0}, {"h.264", 1, 0}, {"avc", 1, 0}, {"hevc", 2, 0}, {"h265", 2, 0},
                       {"h.265", 2, 0}, {"av1", 3, 0},  {"AV1", 0, 0}, {"auto", 0, 0}, {"", 0, 0},
                       {"8bit", 0, 1},  {"sdr", 0, 1},  {"sdr8", 0, 1}, {"10bit", 0, 2}, {"sdr10", 0, 2},
                       {"444", 0, 3},   {"4:4:4", 0, 3}, {"hdr", 0, 4}, {"HDR", 0, 0}};
  for (const Row& row : names) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<int>(ParseCodecPreference(row.name)), row.codec);
    EXPECT_EQ(static_cast<int>(ParseColorPreference(row.name)), row.color);
  }
  // Out-of-range enum values are written as "auto" rather than failing.
  EXPECT_STREQ(CodecPreferenceName(static_cast<CodecPreference>(9)), "auto");
  EXPECT_STREQ(ColorPreferenceName(ColorPreference::Yuv444), "444");
  EXPECT_STREQ(ColorPreferenceName(static_cast<ColorPreference>(5)), "auto");
}

TEST(LaunchParamsTest, ListsAndRelayLimit) {
  std::string relays;
  // Ten relays are offered but only the first eight are considered. Of those, relay 1 (31-digit
  // token) and relay 2 (empty address) are dropped, leaving six: r0 and r3 to r7. Among the
  // candidates, the empty string is dropped and the number 5 is kept as the text "5".
  for (int i = 0; i < 10; ++i) {
    if (!relays.empty()) relays += ",";
    std::string token(32, 'a');
    std::string address = "relay" + std::to_string(i) + ".example:3478";
    if (i == 1) token.resize(31);  // dropped, still counts toward the eight
    if (i == 2) address.clear();
    relays += R"({"address":")" + address + R"(","token":")" + token + R"(","name":"r)" + std::to_string(i) + "\"}";
  }
  const LaunchParams p = Parse(R"("relays":[)" + relays + R"(],"candidates":["a","",5,"b"])");
  ASSERT_EQ(p.relays.size(), 6u);
  EXPECT_EQ(p.relays.front().name, "r0");
  EXPECT_EQ(p.relays.back().name, "r7");
  EXPECT_EQ(p.candidates, (std::vector<std::string>{"a", "5", "b"}));
  // Only arrays hold lists.
  const LaunchParams objects = Parse(R"("candidates":{"x":"a"},"relays":{"x":{"address":"a:1","token":")" +
                                     std::string(32, 'a') + R"("}})");
  EXPECT_TRUE(objects.candidates.empty());
  EXPECT_TRUE(objects.relays.empty());
}

TEST(LaunchParamsTest, RelayCandidates) {
  const std::string token = "00112233445566778899aabbccddeeff";
  LaunchParams p;
  // relayCandidates drops entries with no port, a token that is not 32 hex digits, or a port that
  // is zero, above 65535 or unreadable. An empty name falls back to the address text.
  p.relays = {
      {"203.0.113.7:7000", token, "literal"},
      {"203.0.113.7", token, "no port"},
      {"203.0.113.8:7000", "0011", "short token"},
      {"203.0.113.8:7000", std::string(32, 'z'), "not hex"},
      {"[::1]:7001", token, ""},
      {"localhost:7002", token, "by name"},
      {"localhost:70000", token, "port too big"},
      {"localhost:0", token, "port zero"},
      {"localhost:x", token, "port unreadable"},
  };
  const auto list = p.relayCandidates();
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0].endpoint.toString(), "203.0.113.7:7000");
  EXPECT_EQ(list[0].name, "literal");
  EXPECT_EQ(Hex(list[0].token), token);
  EXPECT_EQ(list[1].endpoint.toString(), "[::1]:7001");
  EXPECT_EQ(list[1].name, "[::1]:7001");  // named by its address
  // localhost is resolved and may give one entry per loopback address, so every entry from index 2
  // on must carry port 7002 and the relay's name.
  for (size_t i = 2; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].endpoint.toString());
    EXPECT_EQ(list[i].name, "by name");
    EXPECT_TRUE(list[i].endpoint.isLoopback());
    EXPECT_EQ(list[i].endpoint.port(), 7002);
  }
}

TEST(LaunchParamsTest, StreamRelayListMerges) {
  const std::vector<RelayInfo> first = {{"a:1", "A"}, {"b:1", "B"}, {"", "empty"}};
  const std::vector<RelayInfo> second = {{"b:1", "B2"}, {"c:1", "C"}};
  // The lists are merged in order: the first entry for an address wins (b:1 keeps name B, not B2),
  // empty addresses are dropped, and every result gets the given token.
  const auto list = StreamRelayList(first, second, "tok");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].address, "a:1");
  EXPECT_EQ(list[1].address, "b:1");
  EXPECT_EQ(list[1].name, "B");
  EXPECT_EQ(list[2].address, "c:1");
  for (const auto& r : list) EXPECT_EQ(r.token, "tok");
}

}  // namespace
}  // namespace pl::stream
