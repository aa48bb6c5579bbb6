// Where the suite's programs and the daemon's files lie, as the tests install
// and read them.
#pragma once

#include <string>

namespace zolt_test {

inline const std::string kBin = "/var/zolt/bin/";
inline const std::string kCs = "/opt/BraskTecnologia/app/zolt-cs/bin/";
inline const std::string kUpdate = "/opt/BraskTecnologia/app/update/bin/";
inline const std::string kFake = "/run/zolt-fake/";  // the fake service's records
inline const std::string kProvisioning = "/var/zolt/.data/provisioning.json";

inline std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace zolt_test
