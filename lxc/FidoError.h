// The failure record of one security-key operation: a kind the gate flows
// map to a user text, and a technical English detail.
// A plain value: owned by whoever asked for the operation; not shared.
#pragma once

#include <string>

namespace pl::lxc {

struct FidoError {
  enum Kind : int {
    None = 0,  // a default-made record: no failure recorded
    Cancelled = 1,
    Timeout = 2,
    NoDevice = 3,
    NoCredential = 4,
    AlreadyEnrolled = 5,
    PinRequired = 6,
    PinInvalid = 7,
    PinBlocked = 8,
    LibraryMissing = 9,
    Other = 10,
  };

  int kind = None;
  std::string detail;
};

}  // namespace pl::lxc
