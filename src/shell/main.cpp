#include <string>
#include <vector>

#include "shell/boot.h"

int main(int argc, char** argv) { return tavrix::bootMain(std::vector<std::string>(argv, argv + argc)); }
