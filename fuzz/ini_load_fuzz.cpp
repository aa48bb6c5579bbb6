// Fuzz target: INI text parsing and lookups. Checks the structure every
// parse must keep and that each stored entry is found again by its names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "utils/ini.h"

namespace {

// Lowercases only ASCII A to Z by adding 32 ('Q', 81, becomes 'q', 113) and leaves every other
// byte as it is, so two names that differ only in ASCII case fold to the same key for the
// duplicate checks below.
std::string fold(const u_string& s) {
  std::string out(s.str());
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Flips bit 0x20 of ASCII letters only, so "Video" becomes "vIDEO"; a lookup with the result finds
// the entry only if the lookup ignores letter case.
u_string swap_case(const u_string& s) {
  std::string out(s.str());
  for (char& c : out) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) c = static_cast<char>(c ^ 0x20);
  }
  return u_string(std::move(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  u_ini ini;
  // The input goes in with its size, not as a C string, so zero bytes inside it reach the parser.
  ini.Parse(text, size);

  std::unordered_set<std::string> names;
  for (const u_ini::Section& s : ini.sections()) {
    check(names.insert(fold(s.name)).second);  // no two sections equal ignoring case
    check(!s.entries.empty());                 // a header alone makes no section
    check(s.name.str().find_first_of("\r\n]") == std::string::npos);
    std::unordered_set<std::string> keys;
    for (const u_ini::Entry& e : s.entries) {
      check(keys.insert(fold(e.key)).second);
      check(e.key.str().find_first_of("\r\n=") == std::string::npos);
      check(e.value.str().find_first_of("\r\n") == std::string::npos);
      check(ini.GetString(swap_case(s.name), swap_case(e.key), nullptr, false) == e.value);
      // The result must be either the stored value or the "\x01" default, so the check holds for
      // any stored value.
      const u_string blank_checked = ini.GetString(s.name, e.key, "\x01", true);
      check(blank_checked == e.value || blank_checked == u_string("\x01"));
      (void)ini.GetInt(s.name, e.key, 45);
    }
  }

  // carriage returns never matter
  std::string without_cr;
  without_cr.reserve(size);
  // Drops every '\r' byte; the second parse must give the same sections and entries, in the same
  // order, as the first.
  for (size_t i = 0; i < size; ++i) {
    if (text[i] != '\r') without_cr.push_back(text[i]);
  }
  u_ini again;
  // This parse uses the u_string overload, not the pointer-and-size one, so both entry points are
  // exercised.
  again.Parse(u_string(without_cr));
  check(again.sections().size() == ini.sections().size());
  for (size_t i = 0; i < ini.sections().size(); ++i) {
    const u_ini::Section& a = ini.sections()[i];
    const u_ini::Section& b = again.sections()[i];
    check(a.name == b.name && a.entries.size() == b.entries.size());
    for (size_t j = 0; j < a.entries.size(); ++j) {
      check(a.entries[j].key == b.entries[j].key && a.entries[j].value == b.entries[j].value);
    }
  }

  (void)ini.GetString("video", "recycle_dayes", "d", true);
  (void)ini.GetInt("", "", -1);
  return 0;
}
