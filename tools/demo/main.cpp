// kest-demo: the demonstration session run by the README's first command.
#include <cstdio>

#include "kestlib.h"

int main() {
    int major = 0, minor = 0, build = 0;
    getSoftwareVersion(&major, &minor, &build);
    std::printf("KestLib %d.%d.%d\n", major, minor, build);
    return 0;
}
