// The desktop client program.
#include "clientui/App.h"

int main(int argc, char** argv) { return pl::clientui::Run(argc, argv); }
