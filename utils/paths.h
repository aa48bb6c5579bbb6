// Application paths: the suite's fixed directories. Directory values end in "/".
#pragma once

#include "utils/string.h"

namespace ZOLT {

class sPath {
 public:
  // "/var/zolt/log/", created (with its parents) whenever it is missing.
  static u_string GetLogPath();
};

}  // namespace ZOLT
