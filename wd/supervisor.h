// ZOLT::ZOLTWd: the supervisor. It holds no data; each operation starts the
// keeper of one service of the suite.
#pragma once

namespace ZOLT {

class ZOLTWd {
 public:
  // Starts the keeper of "zolt-devices.exe" on a thread of its own.
  void devices();
};

}  // namespace ZOLT
