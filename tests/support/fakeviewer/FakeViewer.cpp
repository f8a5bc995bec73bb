// A stand-in for the stream viewer: "pellora-viewer session - [options]"
// reads its launch parameters from standard input, parses them as the real
// viewer does, and records what it got as one JSON object. Options:
//   --record <path>   where the record goes (written whole, then renamed)
//   --exit <n>        exit status (default 0)
//   --hold            after recording, wait for a signal instead of exiting
// The record: "args" (every argument), "parsed" (whether the parameters
// parsed), "error", "params" (the parsed parameters written back as JSON)
// "fds" (the open descriptors) and "pid".
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/Json.h"
#include "stream/LaunchParams.h"
#include "tests/support/ProgramRecord.h"

int main(int argc, char** argv) {
  std::string record;
  int exitCode = 0;
  bool hold = false;
  pl::json::Value args = pl::json::Value::Array();
  for (int i = 0; i < argc; ++i) {
    args.push(argv[i]);
    if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) record = argv[i + 1];
    if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) exitCode = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--hold") == 0) hold = true;
  }
  const std::string input = pl::test::ReadToEnd(0);
  pl::stream::LaunchParams params;
  std::string error;
  const bool parsed = pl::stream::LaunchParams::fromJson(input, params, error);

  pl::json::Value out = pl::json::Value::Object();
  out.set("args", args);
  out.set("parsed", parsed);
  out.set("error", error);
  out.set("params", parsed ? params.toJson() : std::string());
  out.set("fds", pl::test::OpenFdList());
  out.set("pid", static_cast<int>(getpid()));
  if (!record.empty()) pl::test::WriteRecord(record, out.dump(-1));
  if (hold) {
    for (;;) pause();
  }
  return exitCode;
}
