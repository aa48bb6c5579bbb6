// Fuzz target: the history file's reading. Whatever the text, a history it
// accepts is within the bounds the status view relies on and reads back the
// same after being written again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/proc/history.h"
#include "utils/waits.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zolt::proc::history_file file;
  std::string fault;
  if (!zolt::proc::history_from_json(text, &file, &fault)) {
    check(!fault.empty());
    return 0;
  }
  check(file.pid > 0);
  check(file.programs.size() <= zolt::proc::kHistoryMaxPrograms);
  for (const zolt::proc::program_history& p : file.programs) {
    check(!(p.last_end.exit_code >= 0 && p.last_end.signal > 0));
    check(p.last_end.exit_code <= 255 && p.last_end.signal <= 127);
    (void)p.starts_since(file.written_mono_ms);
  }
  zolt::proc::history_file again;
  check(zolt::proc::history_from_json(zolt::proc::history_to_json(file), &again, &fault));
  check(again.programs.size() == file.programs.size());
  for (size_t i = 0; i < file.programs.size(); ++i) {
    // the parser takes only valid UTF-8, so the text is written back unchanged
    check(again.programs[i].key.name == file.programs[i].key.name);
    check(again.programs[i].key.args == file.programs[i].key.args);
    check(again.programs[i].starts_since(file.written_mono_ms) ==
          file.programs[i].starts_since(file.written_mono_ms));
    check(again.programs[i].starts == file.programs[i].starts);
    check(again.programs[i].ended == file.programs[i].ended);
  }
  check(file.keepers.size() <= zolt::waits::kMaxKeepers);
  check(again.keepers.size() == file.keepers.size());
  for (size_t i = 0; i < file.keepers.size(); ++i) {
    check(!file.keepers[i].thread.empty() && file.keepers[i].pid >= 0);
    check(again.keepers[i].thread == file.keepers[i].thread);
    check(again.keepers[i].state == file.keepers[i].state);
    check(again.keepers[i].stuck == file.keepers[i].stuck);
    check(again.keepers[i].next_mono_ms == file.keepers[i].next_mono_ms);
  }
  check(again.started_wall_us == file.started_wall_us);
  return 0;
}
