// The exception of internal faults: a cryptographic primitive that failed,
// a JSON text that does not parse where the caller asked for an exception.
// Input from peers, files and users never throws; it returns false instead.
// A plain value (its text only); any thread may throw, catch and read one.
#pragma once

#include <stdexcept>

namespace pl {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pl
