// The supervisor's keeper operations.
#include "wd/supervisor.h"

#include "wd/keeper.h"

namespace ZOLT {

void ZOLTWd::devices() { zolt::start_keeper(*zolt::find_keeper("devices")); }

}  // namespace ZOLT
