// Application paths.
#include "utils/paths.h"

#include "utils/file.h"

namespace ZOLT {

u_string sPath::GetLogPath() {
  static const u_string log_dir("/var/zolt/log/");
  u_mkdir_chain(log_dir, true);
  return log_dir;
}

}  // namespace ZOLT
