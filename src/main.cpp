#include <cstdio>
#include <string>

#include "BuildSettings.h"

int main() {
    std::printf("Quillon %s\n", std::string(build::appVersion).c_str());
    return 0;
}
