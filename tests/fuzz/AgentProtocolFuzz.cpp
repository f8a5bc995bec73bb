// Fuzzes the agent's line reader and command and event parsers. The first
// input byte sets the size of the pieces the rest is fed in. Properties:
// the reader never holds more than its limit and never hands out a longer
// message; every refusal of ParseCommand carries one of its error texts;
// an accepted command, built again with the builders, parses to the same
// kind and id; ParseEvent's result survives its own builders' round trip.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream/agent/AgentProtocol.h"
#include "stream/agent/LineReader.h"
#include "tests/support/FuzzCheck.h"

namespace {

namespace agent = pl::stream::agent;

using pl::fuzz::Check;

bool KnownError(const std::string& e) {
  static const char* kTexts[] = {"not a JSON object",     "no command",
                                 "id is missing or out of range", "peer is not an object",
                                 "peer has no participantId", "launch parameters are not a JSON object",
                                 "role must be host or viewer", "session keys are malformed"};
  for (const char* t : kTexts) {
    if (e == t) return true;
  }
  return e.rfind("unknown command '", 0) == 0 && e.back() == '\'';
}

void CheckCommand(const std::string& line) {
  agent::Command c;
  std::string error;
  if (!agent::ParseCommand(line, c, error)) {
    Check(KnownError(error), "command errors are the known texts");
    return;
  }
  std::string rebuilt;
  switch (c.kind) {
    case agent::CommandKind::addPeer:
      rebuilt = agent::AddPeerCommand(c.peer);
      break;
    case agent::CommandKind::dropPeer:
      rebuilt = agent::DropPeerCommand(c.id);
      break;
    case agent::CommandKind::control:
      rebuilt = agent::ControlCommand(c.id);
      break;
    case agent::CommandKind::list:
      rebuilt = agent::ListCommand();
      break;
    case agent::CommandKind::none:
      Check(false, "an accepted command has a kind");
  }
  agent::Command again;
  Check(agent::ParseCommand(rebuilt, again, error), "a rebuilt command parses");
  Check(again.kind == c.kind && again.id == c.id, "a rebuilt command keeps kind and id");
}

void CheckEvent(const std::string& line) {
  agent::Event e;
  if (!agent::ParseEvent(line, e)) return;
  Check(!e.e.empty(), "an event has a name");
  const std::string list = agent::ListEvent(e.controller, e.peers);
  agent::Event back;
  Check(agent::ParseEvent(list, back), "a list event parses");
  Check(back.peers.size() == e.peers.size() && back.controller == e.controller, "a list event keeps its peers");
  for (size_t i = 0; i < e.peers.size(); ++i) {
    Check(back.peers[i].id == e.peers[i].id && back.peers[i].role == e.peers[i].role &&
              back.peers[i].connected == e.peers[i].connected && back.peers[i].viaRelay == e.peers[i].viaRelay &&
              back.peers[i].controller == e.peers[i].controller && back.peers[i].label == e.peers[i].label,
          "a list event keeps each peer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0]) * 37 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  agent::LineReader reader;
  std::string line;
  auto drain = [&] {
    for (agent::LineReader::Result r; (r = reader.read(line)) != agent::LineReader::Result::none;) {
      if (r == agent::LineReader::Result::tooLong) continue;
      Check(!line.empty() && line.size() <= agent::LineReader::kMaxMessageBytes, "messages are bounded");
      Check(agent::Trim(line) == line, "messages are trimmed");
      CheckCommand(line);
      CheckEvent(line);
    }
  };
  while (!rest.empty()) {
    const size_t n = std::min(piece, rest.size());
    reader.feed(rest.substr(0, n));
    Check(reader.pendingBytes() <= agent::LineReader::kMaxMessageBytes, "the reader's holding is bounded");
    rest.remove_prefix(n);
    drain();
  }
  reader.finish();
  drain();
  // The whole input as one line, too.
  const std::string whole(reinterpret_cast<const char*>(data), size);
  CheckCommand(whole);
  CheckEvent(whole);
  return 0;
}
