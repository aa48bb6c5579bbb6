// The text the real shell is given for a command: a plain program call is
// prefixed with "exec", so /bin/sh replaces itself with the program instead
// of waiting for it as its child (Debian's shell does not do so on its own).
#include <cstring>
#include <string>
#include <vector>

#include "utils/proc/shell.h"

namespace zolt {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Bytes after which a command is more than one program call, or whose meaning
// could change once the shell is gone: lists, pipes, background, redirections,
// subshells, expansions, escapes, several lines.
bool has_shell_syntax(const char* text) { return std::strpbrk(text, ";&|<>()$`\\\n\r") != nullptr; }

bool has_quote(const char* word, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (word[i] == '\'' || word[i] == '"') return true;
  return false;
}

// NAME=value, NAME a shell variable name.
bool is_assignment(const char* word, size_t len) {
  const char* eq = static_cast<const char*>(std::memchr(word, '=', len));
  if (eq == nullptr || eq == word) return false;
  for (const char* p = word; p < eq; ++p) {
    const bool letter = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || *p == '_';
    if (!letter && !(p > word && *p >= '0' && *p <= '9')) return false;
  }
  return true;
}

// Reserved words and the shell's own commands: they are no program to become.
bool is_shell_word(const char* word, size_t len) {
  static const char* const kWords[] = {
      "!", "{", "}", "[[", "case", "do", "done", "elif", "else", "esac", "fi", "for", "function",
      "if", "in", "select", "then", "until", "while", "break", ":", ".", "continue", "eval", "exec",
      "exit", "export", "readonly", "return", "set", "shift", "times", "trap", "unset", "alias",
      "bg", "cd", "command", "fc", "fg", "getopts", "hash", "jobs", "local", "read", "type",
      "ulimit", "umask", "unalias", "wait"};
  for (const char* w : kWords)
    if (std::strlen(w) == len && std::memcmp(w, word, len) == 0) return true;
  return false;
}

// Bytes the shell reads in a word even without shell syntax: patterns, the
// home directory's "~", a comment's "#", an assignment's "=".
bool has_word_magic(const char* word, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (std::strchr("*?[~#=", word[i]) != nullptr) return true;
  return false;
}

}  // namespace

std::vector<std::string> direct_words(const char* command) {
  std::vector<std::string> words;
  if (command == nullptr || has_shell_syntax(command)) return words;
  for (const char* at = command;;) {
    while (is_blank(*at)) ++at;
    const char* end = at;
    while (*end != '\0' && !is_blank(*end)) ++end;
    if (end == at) break;
    const size_t len = static_cast<size_t>(end - at);
    if (has_quote(at, len) || has_word_magic(at, len)) return {};
    words.emplace_back(at, len);
    at = end;
  }
  if (words.empty() || words[0].find('/') == std::string::npos ||
      is_shell_word(words[0].data(), words[0].size()))
    return {};
  return words;
}

std::string exec_form(const char* command) {
  if (command == nullptr) return std::string();
  const std::string as_given(command);
  if (has_shell_syntax(command)) return as_given;
  // Leading assignments stay in front: "NAME=value exec program" hands them to
  // the program's environment.
  size_t at = 0;
  for (;;) {
    while (is_blank(command[at])) ++at;
    size_t end = at;
    while (command[end] != '\0' && !is_blank(command[end])) ++end;
    if (end == at) return as_given;  // no program at all
    const char* word = command + at;
    const size_t len = end - at;
    if (has_quote(word, len) || is_shell_word(word, len)) return as_given;
    if (!is_assignment(word, len)) break;
    at = end;
  }
  return as_given.substr(0, at) + "exec " + as_given.substr(at);
}

}  // namespace zolt
