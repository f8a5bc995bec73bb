// The failure record of a gate flow and the functions that turn a failed gate
// call or a failed key operation into the text shown to the user.
//
// FlowError is a plain copyable value owned by the caller of a flow. The
// describing functions keep no state: they read the process-wide message table
// (Strings.h) and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pl::lxc {

struct CallResult;
struct FidoError;

struct FlowError {
  // Text for the user, from the message table in its language (UTF-8).
  std::string message;
  // Technical English text: for a failed call its stage, ": " and the call's
  // message (peer text cut and escaped, see pl::LogSafeText); for a key failure
  // the key error's detail; for a flow's own check a fixed text.
  std::string detail;
  // The user or the client gave up: a cancelled key operation, no one-time
  // code entered, or a gate call cut short by its end signal. The flows'
  // callers show no error for it.
  bool cancelled = false;
  // The gate presented a certificate other than the pinned one.
  bool certMismatch = false;
};

// Fills certMismatch, message and detail from a failed call and sets
// `cancelled` for a cancelled one; otherwise `cancelled` is left as it was.
void FromCall(const CallResult& call, FlowError& error);

// The user message for a failed call: a cancelled call's text (no error
// claim), pin mismatch, no answer, then the gate's error code (compared
// exactly), else the generic refusal with the gate's message appended in
// parentheses.
std::string DescribeGateError(const CallResult& call);

// The user message for a failed key operation by its kind; kind 10 and any
// unknown kind give the generic text with the detail in parentheses.
std::string DescribeFido(const FidoError& error);

}  // namespace pl::lxc
