// The free keepers of the web stack, nginx and php-fpm, and the single passes
// behind their loops (the loops only repeat a pass, so tests drive the passes
// one at a time).
#pragma once

#include "utils/string.h"

namespace zolt::proc {
class keeper;
}  // namespace zolt::proc

// Thread bodies; neither returns.
[[noreturn]] void tknginx();
[[noreturn]] void tkphp_fpm();

namespace zolt {

// The nginx keeper's steps at thread start: the temp and logs directories in
// AppTempPath, then the system's nginx units stopped and disabled.
void nginx_prepare();
// "#!/bin/sh\ncd <nginx sbin>/\n" followed by `exe`, no newline at the end.
u_string nginx_start_script(const char* exe);
// One pass of the nginx keeper `k` (kNginxName at kNginxExe, or a stand-in
// in tests), its waits included: absent (10 s), running (5 s) or cleaned up
// and started; then 3 s.
void nginx_pass(proc::keeper& k);

// `exe` + " -y " + the php-fpm configuration.
u_string php_fpm_start_command(const char* exe);
// One pass of the php-fpm keeper `k` (kPhpFpmName at kPhpFpmExe): absent
// (30 s), running (5 s) or started, or, when its last start was less than
// the floor ago (it died at once), the rest of the floor; then 500 ms.
void php_fpm_pass(proc::keeper& k);

}  // namespace zolt
