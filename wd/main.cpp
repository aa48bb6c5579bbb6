// zolt-wd: entry point.
#include <unistd.h>

#include "utils/clock.h"
#include "utils/log.h"
#include "utils/system.h"

int main(int argc, char** argv) {
  System.SetArgs(argc, argv);
  log_init();
  // The run sequence that starts the keepers takes over here; until then the
  // daemon idles like the run sequence does once every keeper is started.
  for (;;) u_sleep_s(60);
}
