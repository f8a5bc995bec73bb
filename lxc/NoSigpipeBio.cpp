/*
 * Builds one custom OpenSSL BIO method whose read and write callbacks call recv and send on the
 * descriptor in a caller-owned SocketBioState. Each callback clears the retry flags, then sets the
 * read or write retry flag on EAGAIN, EWOULDBLOCK or EINTR so that OpenSSL retries the call
 * instead of failing. Method builds the table once and every BIO shares it; NewNoSigpipeSocketBio
 * attaches the state and marks the BIO ready.
 */
#include "lxc/NoSigpipeBio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace pl::lxc {

namespace {

int BioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *written = 0;
  // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
  ssize_t n = ::send(state->fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  // Any other error leaves the retry flags clear, so OpenSSL treats it as a hard failure.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int BioRead(BIO* bio, char* data, size_t size, size_t* readBytes) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *readBytes = 0;
  ssize_t n = ::recv(state->fd, data, size, 0);
  if (n > 0) {
    *readBytes = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    // Lets OpenSSL tell a closed connection from a transient empty read.
    state->eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

int BioPuts(BIO* bio, const char* text) {
  size_t written = 0;
  // Returns the count of bytes sent, or -1 on failure.
  return BioWrite(bio, text, std::strlen(text), &written) ? static_cast<int>(written) : -1;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_EOF:
      // Reports the flag BioRead sets when recv returns 0.
      return state && state->eof ? 1 : 0;
    default:
      // Any other control answers 0, meaning not supported.
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

int BioDestroy(BIO* bio) {
  // The state and the descriptor belong to the maker of the BIO.
  if (bio) BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* Method() {
  // A function-local static is initialised once even with several threads; a failed BIO_meth_new
  // stays cached as null, so every later call makes no BIO.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "no-SIGPIPE socket");
    if (!m) return static_cast<const BIO_METHOD*>(nullptr);
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return static_cast<const BIO_METHOD*>(m);
  }();
  return method;
}

}  // namespace

BIO* NewNoSigpipeSocketBio(SocketBioState& state) {
  const BIO_METHOD* method = Method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return nullptr;
  BIO_set_data(bio, &state);
  // Marked ready only after the state is attached, so the callbacks never see a null state.
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace pl::lxc
