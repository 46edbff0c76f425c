#pragma once
// Names of the shared-memory objects: "/" + the name, followed by the value of
// $KEST_SHM_NAME_SUFFIX when it is set (so that several library processes of
// one user, such as parallel tests, each have their own objects). Readers in
// other processes use the same rule (docs/sense-ring.md).

#include <string>

namespace ServerModel {

std::string sharedMemoryObjectName(const std::string& name);

}  // namespace ServerModel
