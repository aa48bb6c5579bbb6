// The history file: the book as JSON and back (pure), and its bounded read.
#include <sys/wait.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "utils/file.h"
#include "utils/json_string.h"
#include "utils/proc/history.h"
#include "utils/waits.h"

namespace zolt::proc {

namespace {

using json = nlohmann::json;

// The writer is plain appends to one buffer: it runs on a keeper's thread at
// every start and end, and the buffer keeps its size from one write to the
// next, so a write allocates nothing once the book has grown.
template <typename Integer>
void append_int(std::string& out, Integer v) {
  // 24 bytes hold any 64-bit integer in decimal (at most 20 digits and a sign), so to_chars cannot
  // run out of room here.
  char text[24];
  // to_chars writes no terminator; the length is done.ptr - text, e.g. v = -42 leaves ptr at text
  // + 3 and appends three bytes.
  const auto done = std::to_chars(text, text + sizeof text, v);
  out.append(text, static_cast<size_t>(done.ptr - text));
}

// The name is written unescaped, so it must need no JSON escaping; every call here passes a
// literal such as "pid", giving "pid": before the value.
void append_member(std::string& out, const char* name) {
  out += '"';
  out += name;
  out += "\":";
}

void append_end(std::string& out, const program_end& e) {
  // members in name order, as a reader's sorted map prints them
  append_member(out, "exit_code");
  // An exit code below 0 and a signal of 0 mean none and are written as null; parse_end reads null
  // back as -1 and 0. A run ended by signal 9 gives "exit_code":null,...,"signal":9.
  if (e.exit_code >= 0) append_int(out, e.exit_code); else out += "null";
  out += ',';
  append_member(out, "mono_ms");
  append_int(out, e.mono_ms);
  out += ',';
  append_member(out, "ran_ms");
  append_int(out, e.ran_ms);
  out += ',';
  append_member(out, "signal");
  if (e.signal > 0) append_int(out, e.signal); else out += "null";
  out += ',';
  append_member(out, "wall_us");
  append_int(out, e.wall_us);
}

// Names and arguments are the suite's own, but a byte that is not UTF-8 must
// not make the whole file unreadable.
void append_text(std::string& out, const std::string& text) {
  append_json_string(out, text, utf8_faults::replace);
}

// Members in name order, as in append_end: args, last_end (null until the program has ended once),
// name, recent, starts.
void append_program(std::string& out, const program_history& p) {
  out += '{';
  append_member(out, "args");
  append_text(out, p.key.args);
  out += ',';
  append_member(out, "last_end");
  if (p.ended) {
    out += '{';
    append_end(out, p.last_end);
    out += '}';
  } else {
    out += "null";
  }
  out += ',';
  append_member(out, "name");
  append_text(out, p.key.name);
  out += ',';
  append_member(out, "recent");
  out += '[';
  bool first = true;
  for (const start_step& step : p.recent) {
    // Only slots holding a step with starts are written, as [step, count] pairs in ring order
    // rather than step order; parse_program puts each pair back at step % kStartSteps, so order
    // does not matter. Step 125 in slot 5 with 3 starts is written [125,3].
    if (step.step < 0 || step.count == 0) continue;
    if (!first) out += ',';
    first = false;
    out += '[';
    append_int(out, step.step);
    out += ',';
    append_int(out, step.count);
    out += ']';
  }
  out += "],";
  append_member(out, "starts");
  append_int(out, p.starts);
  out += '}';
}

// Reads member `key` of `obj` as an integer in [low, high]; false when it is
// missing, of another type or out of range.
bool get_int(const json& obj, const char* key, int64_t low, int64_t high, int64_t* out) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return false;
  // An unsigned value above high is refused before get<int64_t>, which could not represent a value
  // above the int64_t maximum.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(high)) return false;
  const int64_t v = it->get<int64_t>();
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

// False when the member is missing or not a string; `out` is written only on success.
bool get_text(const json& obj, const char* key, std::string* out) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// The upper bound for times and counts, which have no natural limit.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A keeper's state; members in name order.
void append_keeper(std::string& out, const keeper_state::keeper_record& k) {
  // Members in name order; a stuck keeper's object carries its own two members, since_wall_us then
  // where.
  out += '{';
  append_member(out, "args");
  append_text(out, k.args);
  out += ',';
  append_member(out, "every_ms");
  append_int(out, k.every_ms);
  out += ',';
  append_member(out, "main");
  out += k.main ? "true" : "false";
  out += ',';
  append_member(out, "next_mono_ms");
  append_int(out, k.next_mono_ms);
  out += ',';
  append_member(out, "pid");
  append_int(out, k.pid);
  out += ',';
  append_member(out, "program");
  append_text(out, k.program);
  out += ',';
  append_member(out, "since_mono_ms");
  append_int(out, k.since_mono_ms);
  out += ',';
  append_member(out, "since_wall_us");
  append_int(out, k.since_wall_us);
  out += ',';
  append_member(out, "state");
  // The phase as its text; phase_from_name turns it back into the phase when read.
  append_text(out, keeper_state::phase_name(k.state));
  out += ',';
  append_member(out, "stuck");
  if (k.stuck) {
    out += "{\"since_wall_us\":";
    append_int(out, k.stuck_since_wall_us);
    out += ",\"where\":";
    append_text(out, k.stuck_where);
    out += '}';
  } else {
    out += "null";
  }
  out += ',';
  append_member(out, "thread");
  append_text(out, k.thread);
  out += '}';
}

// Every member is required. An empty thread name is refused, matching the writer, which leaves
// such records out. A pid of 0 is accepted here, unlike the file's own pid. A false return can
// leave `out` partly filled.
bool parse_keeper(const json& k, keeper_state::keeper_record* out) {
  std::string state;
  int64_t pid = 0;
  if (!k.is_object() || !get_text(k, "thread", &out->thread) || out->thread.empty() ||
      !get_text(k, "program", &out->program) || !get_text(k, "args", &out->args) ||
      !get_text(k, "state", &state) || !keeper_state::phase_from_name(state, &out->state) ||
      !get_int(k, "pid", 0, std::numeric_limits<int>::max(), &pid) ||
      !get_int(k, "since_mono_ms", 0, kMax, &out->since_mono_ms) ||
      !get_int(k, "since_wall_us", 0, kMax, &out->since_wall_us) ||
      !get_int(k, "next_mono_ms", 0, kMax, &out->next_mono_ms) ||
      !get_int(k, "every_ms", 0, kMax, &out->every_ms))
    return false;
  out->pid = static_cast<long>(pid);
  const auto main = k.find("main");
  if (main == k.end() || !main->is_boolean()) return false;
  out->main = main->get<bool>();
  const auto stuck = k.find("stuck");
  // stuck must be present even when null; null means not stuck, and since_wall_us and where are
  // then left as they were.
  if (stuck == k.end()) return false;
  out->stuck = !stuck->is_null();
  if (!out->stuck) return true;
  return stuck->is_object() && get_int(*stuck, "since_wall_us", 0, kMax, &out->stuck_since_wall_us) &&
         get_text(*stuck, "where", &out->stuck_where);
}

bool parse_end(const json& e, program_end* out) {
  if (!e.is_object()) return false;
  // The defaults are the "none" values set_wait_status uses, so a null member keeps them.
  int64_t code = -1, sig = 0;
  if (!get_int(e, "wall_us", 0, kMax, &out->wall_us) ||
      !get_int(e, "mono_ms", 0, kMax, &out->mono_ms) ||
      !get_int(e, "ran_ms", 0, kMax, &out->ran_ms))
    return false;
  const auto c = e.find("exit_code"), s = e.find("signal");
  if (c == e.end() || s == e.end()) return false;
  // 0 to 255 is the range WEXITSTATUS can give; signals are taken as 1 to 127.
  if (!c->is_null() && !get_int(e, "exit_code", 0, 255, &code)) return false;
  if (!s->is_null() && !get_int(e, "signal", 1, 127, &sig)) return false;
  // e.g. {"exit_code":0,"signal":9} is refused.
  if (code >= 0 && sig > 0) return false;  // a run ends one way
  out->exit_code = static_cast<int>(code);
  out->signal = static_cast<int>(sig);
  return true;
}

// Each failure sets a fixed fault text that quotes nothing from the file.
bool parse_program(const json& p, program_history* out, std::string* fault) {
  int64_t starts = 0;
  if (!p.is_object() || !get_text(p, "name", &out->key.name) ||
      !get_text(p, "args", &out->key.args) || !get_int(p, "starts", 0, kMax, &starts)) {
    *fault = "a program without its name, arguments or starts";
    return false;
  }
  out->starts = static_cast<uint64_t>(starts);
  const auto recent = p.find("recent");
  // More pairs than ring slots cannot come from the writer, which writes at most one pair per
  // slot.
  if (recent == p.end() || !recent->is_array() || recent->size() > kStartSteps) {
    *fault = "a program's recent starts unreadable";
    return false;
  }
  for (const json& pair : *recent) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
        !pair[1].is_number_unsigned() || pair[0].get<int64_t>() < 0 ||
        pair[1].get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      *fault = "a program's recent starts unreadable";
      return false;
    }
    // Steps 5 and 65 share slot 5; the pair read later wins.
    const int64_t step = pair[0].get<int64_t>();
    start_step& slot = out->recent[static_cast<size_t>(step % static_cast<int64_t>(kStartSteps))];
    slot.step = step;
    slot.count = pair[1].get<uint32_t>();
  }
  const auto end = p.find("last_end");
  if (end == p.end()) {
    *fault = "a program's last end missing";
    return false;
  }
  out->ended = !end->is_null();
  if (out->ended && !parse_end(*end, &out->last_end)) {
    *fault = "a program's last end unreadable";
    return false;
  }
  return true;
}

}  // namespace

// Top-level members in name order. `out` is cleared but keeps its capacity, so repeated writes
// reuse the buffer; the text ends with a newline.
void write_history_json(std::string& out, long pid, const std::string& boot_id,
                        int64_t written_mono_ms, int64_t started_wall_us,
                        const std::vector<program_history>& programs,
                        const std::vector<keeper_state::keeper_record>& keepers) {
  out.clear();
  out += '{';
  append_member(out, "boot_id");
  append_text(out, boot_id);
  out += ',';
  append_member(out, "format");
  append_text(out, kHistoryFormat);
  out += ',';
  append_member(out, "keepers");
  out += '[';
  bool first = true;
  for (const keeper_state::keeper_record& k : keepers) {
    // Skipped records make the index useless for placing commas, hence the `first` flag.
    if (k.thread.empty()) continue;
    if (!first) out += ',';
    first = false;
    append_keeper(out, k);
  }
  out += "],";
  append_member(out, "pid");
  append_int(out, pid);
  out += ',';
  append_member(out, "programs");
  out += '[';
  for (size_t i = 0; i < programs.size(); ++i) {
    if (i != 0) out += ',';
    append_program(out, programs[i]);
  }
  out += "],";
  append_member(out, "started_wall_us");
  append_int(out, started_wall_us);
  out += ',';
  append_member(out, "written_mono_ms");
  append_int(out, written_mono_ms);
  out += "}\n";
}

std::string history_to_json(const history_file& file) {
  std::string out;
  write_history_json(out, file.pid, file.boot_id, file.written_mono_ms, file.started_wall_us,
                     file.programs, file.keepers);
  return out;
}

bool history_from_json(const std::string& text, history_file* file, std::string* fault) {
  // The third argument turns exceptions off, so malformed text gives a discarded value rather than
  // a throw.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *fault = "not JSON";
    return false;
  }
  std::string format;
  // The format is checked before any other member, so a file of another kind is named as such
  // rather than as a bad value.
  if (!get_text(doc, "format", &format) || format != kHistoryFormat) {
    *fault = "not a history of this format";
    return false;
  }
  int64_t pid = 0;
  // The writing daemon's pid must be at least 1.
  if (!get_int(doc, "pid", 1, std::numeric_limits<int>::max(), &pid) ||
      !get_text(doc, "boot_id", &file->boot_id) ||
      !get_int(doc, "written_mono_ms", 0, kMax, &file->written_mono_ms)) {
    *fault = "its writer unreadable";
    return false;
  }
  file->pid = static_cast<long>(pid);
  const auto programs = doc.find("programs");
  // The book never holds more than kHistoryMaxPrograms programs, so a longer list cannot be one
  // the daemon wrote.
  if (programs == doc.end() || !programs->is_array() || programs->size() > kHistoryMaxPrograms) {
    *fault = "its program list unreadable";
    return false;
  }
  // A false return part-way can leave `file` holding the programs read so far.
  file->programs.clear();
  for (const json& p : *programs) {
    program_history h;
    if (!parse_program(p, &h, fault)) return false;
    file->programs.push_back(std::move(h));
  }
  // what the daemon says of itself and its keepers; a file without them is
  // an older daemon's
  file->started_wall_us = 0;
  // The member is optional, but one that is present with a wrong type or a negative value is a
  // fault.
  if (doc.contains("started_wall_us") &&
      !get_int(doc, "started_wall_us", 0, kMax, &file->started_wall_us)) {
    *fault = "its start time unreadable";
    return false;
  }
  file->keepers.clear();
  const auto keepers = doc.find("keepers");
  // A file without keepers is accepted with an empty list.
  if (keepers == doc.end()) return true;
  if (!keepers->is_array() || keepers->size() > waits::kMaxKeepers) {
    *fault = "its keeper list unreadable";
    return false;
  }
  for (const json& k : *keepers) {
    keeper_state::keeper_record r;
    if (!parse_keeper(k, &r)) {
      *fault = "a keeper's state unreadable";
      return false;
    }
    file->keepers.push_back(std::move(r));
  }
  return true;
}

history_read read_history_text(const char* path, std::string* text, unsigned* owner_uid,
                               std::string* fault) {
  // The guarded read's three outcomes map one to one; any other value falls through to refused.
  switch (read_guarded_file(path, kHistoryMaxBytes, text, owner_uid, fault)) {
    case guarded_read::ok:
      return history_read::ok;
    case guarded_read::absent:
      return history_read::absent;
    case guarded_read::refused:
      break;
  }
  return history_read::refused;
}

void set_wait_status(program_end* end, int wait_status) {
  end->exit_code = -1;
  end->signal = 0;
  // The shell's -1 means no process ran. Otherwise status 0x0100 gives exit_code 1, and a run
  // ended by SIGTERM gives signal 15 with exit_code -1; a stopped status leaves both at none.
  if (wait_status == -1) return;  // nothing was started
  if (WIFEXITED(wait_status))
    end->exit_code = WEXITSTATUS(wait_status);
  else if (WIFSIGNALED(wait_status))
    end->signal = WTERMSIG(wait_status);
}

}  // namespace zolt::proc

namespace zolt::keeper_state {

const char* phase_name(phase p) {
  switch (p) {
    case phase::starting:
      return "starting";
    case phase::running:
      return "running";
    case phase::elsewhere:
      return "elsewhere";
    case phase::missing:
      return "missing";
    case phase::not_executable:
      return "not executable";
    case phase::paced:
      return "paced";
  }
  // A value outside the six phases is named as starting.
  return "starting";
}

// A linear search that compares against phase_name itself, so the two directions cannot disagree.
// An unknown name returns false and leaves `out` untouched.
bool phase_from_name(const std::string& name, phase* out) {
  for (phase p : {phase::starting, phase::running, phase::elsewhere, phase::missing,
                  phase::not_executable, phase::paced})
    if (name == phase_name(p)) {
      *out = p;
      return true;
    }
  return false;
}

}  // namespace zolt::keeper_state
