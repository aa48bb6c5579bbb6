// u_ini: an INI text parsed into named sections of key/value entries and
// looked up with caller-supplied defaults. Never written back to a file.
//
// Format: "[name]" starts a section (the text between "[" and the first "]",
// spaces included); any other line with "=" is an entry whose key is the text
// before the first "=" and whose value is the rest of the line, both kept
// exactly. Carriage returns are dropped everywhere; every other line is
// ignored (there is no comment syntax). Section names and keys match when
// they have the same length and are equal ignoring the case of A-Z; bytes
// above 0x7F match exactly. A repeated section header continues the first
// section of that name, a repeated key keeps its last value, and entries
// before the first header belong to the section with the empty name.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/string.h"

class u_ini {
 public:
  struct Entry {
    u_string key;
    u_string value;
  };
  struct Section {
    u_string name;
    std::vector<Entry> entries;
  };

  // Size of the bound file-name field, terminating NUL included.
  static constexpr size_t file_name_size = 1028;

  u_ini();
  // Binds the name (cut to file_name_size - 1 bytes); nothing is read.
  explicit u_ini(const u_string& file_name);

  // Replaces the content with the parsed content of the file. Always 0; a
  // file that cannot be opened leaves the object empty.
  int Load(const u_string& path);
  // Replaces the content with the parsed text (Load without the file).
  void Parse(const char* data, size_t length);
  void Parse(const u_string& text) { Parse(text.str().data(), text.length()); }

  // Stores an entry: replaces the value of a matching key in the first
  // matching section, or appends the entry (and the section when missing).
  void Set(const u_string& section, const u_string& key, const u_string& value);

  // The value of the first matching entry, unchanged. Missing entries give
  // `default_value` (empty when null); with `blank_is_missing`, so do values
  // made only of blanks, tabs and carriage returns.
  u_string GetString(const u_string& section, const u_string& key, const char* default_value = nullptr,
                     bool blank_is_missing = false) const;
  // The value read as a number after cleaning (see ini.cpp); missing or
  // blank values give `default_value`.
  int GetInt(const u_string& section, const u_string& key, int default_value) const;

  const std::vector<Section>& sections() const { return sections_; }
  const char* file_name() const { return file_name_; }

 private:
  void clear();
  size_t section_slot(const u_string& name);  // finds or appends
  void set_in(size_t slot, const char* key, size_t key_length, const char* value, size_t value_length);
  const Entry* find(const u_string& section, const u_string& key) const;

  std::vector<Section> sections_;
  // Case-folded name -> position in sections_, and per section folded key ->
  // position in its entries: keeps loading linear in the size of the text.
  std::unordered_map<std::string, size_t> section_index_;
  std::vector<std::unordered_map<std::string, size_t>> key_index_;
  char file_name_[file_name_size] = {};
};
