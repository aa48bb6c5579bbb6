// The framework's hardware layer, chief header: the named timers and their
// pool. The framework start-up (_init and the ZOLTS4_* functions) joins this
// header beside them.
#pragma once

#include "hal/framework_init.h"
#include "hal/timer.h"
