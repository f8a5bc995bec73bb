// The common end of a flow that may ask the gate, the user's key or the user:
// whether it succeeded and, when not, what to tell the user. A flow's own
// result type adds its particular fields to it.
// A plain value: owned by the caller of the flow; not shared.
#pragma once

#include <string>

namespace pl::lxc {

struct FlowOutcome {
  bool ok = false;
  // Text for the user when ok is false.
  std::string message;
  // Technical text of the failure.
  std::string detail;
  // The user cancelled the key operation or the code prompt.
  bool cancelled = false;
};

}  // namespace pl::lxc
