// The desktop client program.
#include <cstdio>
#include <cstdlib>

#include "clientui/App.h"

int main(int argc, char** argv) {
  const int code = pl::clientui::Run(argc, argv);
  // The App has ended everything it owns. What is left are threads that
  // only wait for programs the user may keep open (FreeRDP, the viewer, the
  // console) and report their end: they go with the process, which ends
  // here without running exit handlers and static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
