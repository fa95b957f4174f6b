#include "platform/process.h"
#include "shell/boot.h"

// The process ends the way a Windows process does: background tasks still running are ended with
// it, and no static destructor races with them.
int main(int argc, char** argv) {
  tavrix::platform::exitProcess(tavrix::bootMain(tavrix::platform::processArguments(argc, argv)));
}
