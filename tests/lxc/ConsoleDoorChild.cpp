// A stand-in for the console program in the hand-over tests.
//   ConsoleDoorChild door REPORT [ARGS...]: runs ConsoleDoor over ARGS (with
//     whatever "--master-key-fd N" the parent added) and writes to REPORT:
//     entry result, the master key now installed (hex), the arguments left,
//     the messages, the inode of descriptor 3 before the door, whether 3 is
//     still open after it, and its own open descriptors before the door.
//   ConsoleDoorChild fds REPORT: writes only its open descriptors.
// It leaves its session first, so it never prompts on the tester's terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "lxc/MasterKey.h"
#include "lxc/MemoryKeyring.h"
#include "lxc/TerminalDoor.h"
#include "tests/support/ProgramRecord.h"

int main(int argc, char** argv) {
  ::setsid();
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string reportPath = argv[2];
  if (mode == "fds") {
    const std::string fds = pl::test::OpenFdTargets();
    std::ofstream(reportPath) << fds;
    return 0;
  }
  pl::lxc::keyring::MemoryKeyring keyring;
  pl::lxc::keyring::SetBackend(&keyring);
  struct stat st {};
  const std::string fd3 = ::fstat(3, &st) == 0 ? std::to_string(st.st_ino) : "none";
  const std::string fds = pl::test::OpenFdTargets();
  std::vector<std::string> args(argv + 3, argv + argc);
  std::string said;
  const bool entry = pl::lxc::ConsoleDoor(args, [&](const std::string& m) { said += m + ";"; });
  // Asked before the report's own file can take the number.
  const bool fd3Open = ::fcntl(3, F_GETFD) != -1;
  std::string left;
  for (const std::string& a : args) left += a + "|";
  std::ofstream report(reportPath);
  report << "entry=" << (entry ? 1 : 0) << "\nkey=" << pl::HexEncode(pl::lxc::MasterKey::get()) << "\nargs=" << left
         << "\nsaid=" << said << "\nfd3=" << fd3 << "\nfd3after=" << (fd3Open ? "open" : "closed") << "\nfds:\n"
         << fds;
  pl::lxc::keyring::SetBackend(nullptr);
  return 0;
}
