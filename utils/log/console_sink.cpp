// The console sink: format and convert outside the lock, write and flush
// under it so lines from different threads never mix.
#include "utils/log/console_sink.h"

#include <string>

#include "utils/log/format.h"
#include "utils/string.h"

namespace zolt {

void console_sink::write(const log_record& rec) {
  log_line line(rec);
  const char* data = line.data();
  size_t size = line.size();
  std::string converted;
  if (!u_utf8_valid(data, size)) {
    converted = u_latin1_to_utf8(data, size);
    data = converted.data();
    size = converted.size();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(data, 1, size, out_);
  std::fflush(out_);
}

}  // namespace zolt
