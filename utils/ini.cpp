// u_ini: parsing of INI text into sections and entries, and the lookups.
#include "utils/ini.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "utils/file.h"

namespace {

// ASCII letters fold to lower case; bytes above 0x7F stay as they are, so two
// names fold to the same text exactly when they match.
std::string fold(const char* data, size_t length) {
  std::string out(data, length);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string fold(const u_string& text) { return fold(text.str().data(), text.length()); }

bool is_blank_value(const u_string& value) {
  for (char c : value.str()) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// The characters a number text may keep before conversion; every other byte
// becomes a blank, so quoting like '30' or "0x1E" does not hide the number.
struct kept_chars {
  bool keep[256] = {};
  kept_chars() {
    for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
    for (int c = '0'; c <= '9'; ++c) keep[c] = true;
    for (const char* p = " !@#$%&*()_-=+[{]}^~|\\<,>.:;?/"; *p; ++p) keep[static_cast<unsigned char>(*p)] = true;
    // ISO-8859-1: á é í ó ú à è ì ò ù ã õ â ê î ô ä ë ï ö ü ç, their
    // capitals (0x20 lower), º and ª.
    static const unsigned char accented[] = {0xE1, 0xE9, 0xED, 0xF3, 0xFA, 0xE0, 0xE8, 0xEC, 0xF2, 0xF9, 0xE3, 0xF5,
                                             0xE2, 0xEA, 0xEE, 0xF4, 0xE4, 0xEB, 0xEF, 0xF6, 0xFC, 0xE7};
    for (unsigned char c : accented) {
      keep[c] = true;
      keep[c - 0x20] = true;
    }
    keep[0xBA] = true;
    keep[0xAA] = true;
  }
};

u_string clean_number_text(u_string text) {
  static const kept_chars table;
  text.trim();
  text.collapse_whitespace();
  std::string out(text.str());
  for (char& c : out) {
    if (!table.keep[static_cast<unsigned char>(c)]) c = ' ';
  }
  return u_string(std::move(out));
}

}  // namespace

u_ini::u_ini() = default;

u_ini::u_ini(const u_string& file_name) {
  const size_t n = std::min(file_name.length(), file_name_size - 1);
  memcpy(file_name_, file_name.c_str(), n);
  file_name_[n] = '\0';
}

void u_ini::clear() {
  sections_.clear();
  section_index_.clear();
  key_index_.clear();
}

int u_ini::Load(const u_string& path) {
  clear();
  const u_string text = u_file_read(path);
  Parse(text);
  return 0;
}

void u_ini::Parse(const char* data, size_t length) {
  clear();
  if (!data) return;
  u_string current;              // the current section name
  size_t current_slot = SIZE_MAX;  // its position, once it holds an entry
  std::string scratch;
  const char* p = data;
  const char* end = data + length;
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = nl ? nl : end;
    const char* line = p;
    size_t n = static_cast<size_t>(line_end - p);
    p = nl ? nl + 1 : end;
    if (memchr(line, '\r', n)) {  // carriage returns are dropped anywhere
      scratch.clear();
      for (size_t i = 0; i < n; ++i) {
        if (line[i] != '\r') scratch.push_back(line[i]);
      }
      line = scratch.data();
      n = scratch.size();
    }
    if (n == 0) continue;
    if (line[0] == '[') {
      const char* close = static_cast<const char*>(memchr(line + 1, ']', n - 1));
      if (close) {
        current = u_string(line + 1, static_cast<size_t>(close - line - 1));
        current_slot = SIZE_MAX;  // a header alone creates no section
        continue;
      }
    }
    const char* eq = static_cast<const char*>(memchr(line, '=', n));
    if (!eq) continue;
    if (current_slot == SIZE_MAX) current_slot = section_slot(current);
    const size_t key_length = static_cast<size_t>(eq - line);
    set_in(current_slot, line, key_length, eq + 1, n - key_length - 1);
  }
}

size_t u_ini::section_slot(const u_string& name) {
  auto inserted = section_index_.emplace(fold(name), sections_.size());
  if (inserted.second) {
    sections_.push_back(Section{name, {}});
    key_index_.emplace_back();
  }
  return inserted.first->second;
}

void u_ini::set_in(size_t slot, const char* key, size_t key_length, const char* value, size_t value_length) {
  std::vector<Entry>& entries = sections_[slot].entries;
  auto inserted = key_index_[slot].emplace(fold(key, key_length), entries.size());
  if (inserted.second) {
    entries.push_back(Entry{u_string(key, key_length), u_string(value, value_length)});
  } else {
    entries[inserted.first->second].value = u_string(value, value_length);
  }
}

void u_ini::Set(const u_string& section, const u_string& key, const u_string& value) {
  set_in(section_slot(section), key.str().data(), key.length(), value.str().data(), value.length());
}

const u_ini::Entry* u_ini::find(const u_string& section, const u_string& key) const {
  const auto s = section_index_.find(fold(section));
  if (s == section_index_.end()) return nullptr;
  const auto& keys = key_index_[s->second];
  const auto k = keys.find(fold(key));
  if (k == keys.end()) return nullptr;
  return &sections_[s->second].entries[k->second];
}

u_string u_ini::GetString(const u_string& section, const u_string& key, const char* default_value,
                          bool blank_is_missing) const {
  const Entry* entry = find(section, key);
  if (!entry || (blank_is_missing && is_blank_value(entry->value))) return u_string(default_value);
  return entry->value;
}

// The value, cleaned (blanks trimmed and collapsed, every byte outside the
// kept set made a blank), read as hexadecimal when it holds "0x" and as a
// signed decimal otherwise. Hexadecimal text that holds no hex number, or one
// wider than 64 bits, gives the default.
int u_ini::GetInt(const u_string& section, const u_string& key, int default_value) const {
  const u_string fallback = u_string::format("%d", default_value);
  u_string text = clean_number_text(GetString(section, key, fallback.c_str(), true));
  if (text.empty()) text = fallback;
  if (text.contains_nocase("0x")) {
    uint64_t value = 0;
    if (!text.parse_hex(&value)) return default_value;
    return static_cast<int>(value);
  }
  return text.to_int();
}
