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

// `a` in any letter case against the upper-cased `b`.
bool same(const char* a, size_t a_len, const char* b, size_t b_len) {
  if (a_len != b_len) return false;
  for (size_t i = 0; i < a_len; ++i)
    if (upper_of(a[i]) != b[i]) return false;
  return true;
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

bool is_other_kept_program(const char* base, size_t len, const char* upper_name, size_t name_len) {
  if (same(base, len, upper_name, name_len)) return false;
  const name_list* names = current.load(std::memory_order_acquire);
  if (names == nullptr) return false;
  for (const std::string& kept : *names) {
    if (kept.size() == name_len && std::memcmp(kept.data(), upper_name, name_len) == 0) continue;
    if (same(base, len, kept.data(), kept.size())) return true;
    // the task name of a program whose name is longer than the kernel keeps
    if (kept.size() > kTaskNameMax && same(base, len, kept.data(), kTaskNameMax)) return true;
  }
  return false;
}

ScopedKeptNames::ScopedKeptNames(const name_list& names) {
  if (const name_list* before = current.load(std::memory_order_acquire)) previous_ = *before;
  set_kept_names(names);
}

ScopedKeptNames::~ScopedKeptNames() { set_kept_names(previous_); }

}  // namespace zolt::proc
