#pragma once
// The library's own version: the file version text, its three parts (what
// getSoftwareVersion returns), and the four-part and product versions the
// start-up log shows. CMakeLists.txt's project version must say the same.

namespace KestLib {

inline constexpr const char* KEST_LIB_VERSION = "1.9.0";
inline constexpr int KEST_LIB_MAJOR_VERSION = 1;
inline constexpr int KEST_LIB_MINOR_VERSION = 9;
inline constexpr int KEST_LIB_BUILD_VERSION = 0;
inline constexpr const char* KEST_LIB_ASSEMBLY_VERSION = "1.9.0.0";
inline constexpr const char* KEST_LIB_PRODUCT_VERSION = "1.9.0";

}  // namespace KestLib
