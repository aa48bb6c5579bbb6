// Configuration: the chief header for reading the suite's configuration,
// the INI files of u_ini.
#pragma once

#include "utils/ini.h"
