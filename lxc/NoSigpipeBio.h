// A socket BIO for OpenSSL whose writes never raise SIGPIPE. OpenSSL's own
// socket BIO writes with write(2), which raises SIGPIPE when the peer has
// gone away; this one sends with MSG_NOSIGNAL, so a vanished peer is an
// ordinary write error whatever the process's signal disposition.
//
// The BIO works on a SocketBioState that its maker owns and keeps alive for
// as long as the BIO; the descriptor stays the maker's too. The method table
// is made once and then only read: any thread may make BIOs.
#pragma once

#include <openssl/bio.h>

namespace pl::lxc {

struct SocketBioState {
  int fd = -1;
  // Set when a read found the connection closed.
  bool eof = false;
};

// A new BIO over `state`; null when OpenSSL cannot make one. Hand it to a
// TLS object (SSL_set_bio), which frees it.
BIO* NewNoSigpipeSocketBio(SocketBioState& state);

}  // namespace pl::lxc
