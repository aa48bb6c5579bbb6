// The registry of kept program names behind the look-alike rule.
#include "utils/proc/kept_names.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "utils/proc/table.h"

namespace zolt::proc {
namespace {

using name_list = std::vector<std::string>;  // upper-cased

std::atomic<const name_list*> current{nullptr};

// Every list ever registered stays alive: a look-up on another thread may
// still be walking the one just replaced. Lists are registered at start (and
// by tests), so this holds a handful.
std::mutex lists_lock;
std::vector<std::unique_ptr<const name_list>>& all_lists() {
  static auto* lists = new std::vector<std::unique_ptr<const name_list>>;  // never destroyed
  return *lists;
}

bool same(const char* a, size_t a_len, const std::string& b, size_t b_len) {
  return a_len == b_len && std::memcmp(a, b.data(), b_len) == 0;
}

}  // namespace

void set_kept_names(const name_list& names) {
  auto list = std::make_unique<name_list>();
  for (const std::string& n : names) {
    std::string upper = n;
    upper_ascii(&upper[0], upper.size());
    list->push_back(upper);
  }
  std::lock_guard<std::mutex> hold(lists_lock);
  current.store(list.get(), std::memory_order_release);
  all_lists().push_back(std::move(list));
}

bool is_other_kept_program(const char* upper_base, size_t len, const char* upper_name,
                           size_t name_len) {
  if (len == name_len && std::memcmp(upper_base, upper_name, len) == 0) return false;
  const name_list* names = current.load(std::memory_order_acquire);
  if (names == nullptr) return false;
  for (const std::string& kept : *names) {
    if (kept.size() == name_len && std::memcmp(kept.data(), upper_name, name_len) == 0) continue;
    if (same(upper_base, len, kept, kept.size())) return true;
    // the task name of a program whose name is longer than the kernel keeps
    if (kept.size() > kTaskNameMax && same(upper_base, len, kept, kTaskNameMax)) return true;
  }
  return false;
}

ScopedKeptNames::ScopedKeptNames(const name_list& names) {
  if (const name_list* before = current.load(std::memory_order_acquire)) previous_ = *before;
  set_kept_names(names);
}

ScopedKeptNames::~ScopedKeptNames() { set_kept_names(previous_); }

}  // namespace zolt::proc
