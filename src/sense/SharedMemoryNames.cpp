#include "sense/SharedMemoryNames.h"

#include <cstdlib>

namespace ServerModel {

std::string sharedMemoryObjectName(const std::string& name) {
    std::string out = "/" + name;
    if (const char* suffix = std::getenv("KEST_SHM_NAME_SUFFIX")) {
        // Only characters that keep the name one path component.
        for (const char* c = suffix; *c; ++c)
            if (*c != '/') out += *c;
    }
    return out;
}

}  // namespace ServerModel
