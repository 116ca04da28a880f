// Choosing entries by name, folder and shell wildcard pattern.
#include "archive/archive_select.h"

#include <cctype>
#include <cstring>

#include "core/console_text.h"

namespace orrisk {

namespace {

uint32_t lower_letter(uint32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
uint32_t upper_letter(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// The named classes of the C locale; characters beyond ASCII are in none.
bool in_class(const std::string& name, uint32_t c) {
  if (c >= 0x80) return false;
  const int b = static_cast<int>(c);
  static const struct {
    const char* name;
    int (*test)(int);
  } kClasses[] = {{"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
                  {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
                  {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit}};
  for (const auto& k : kClasses) {
    if (name == k.name) return k.test(b) != 0;
  }
  return false;
}

// Matches the set that opens at `pattern[open]` == '[' against `c`. False
// when the set is not closed, in which case the '[' is an ordinary
// character, as in the shell; otherwise *end is past the closing ']'.
bool match_set(const std::string& pattern, size_t open, uint32_t c, bool* matched, size_t* end) {
  size_t p = open + 1;
  const size_t size = pattern.size();
  bool negate = false;
  if (p < size && (pattern[p] == '!' || pattern[p] == '^')) {
    negate = true;
    ++p;
  }
  // Either case of a letter is in the set when one of them is.
  const uint32_t forms[3] = {c, lower_letter(c), upper_letter(c)};
  bool hit = false;
  for (bool first = true;; first = false) {
    if (p >= size) return false;
    if (pattern[p] == ']' && !first) break;
    if (pattern[p] == '[' && p + 1 < size && pattern[p + 1] == ':') {
      const size_t close = pattern.find(":]", p + 2);
      if (close != std::string::npos) {
        const std::string name = pattern.substr(p + 2, close - p - 2);
        for (uint32_t f : forms) hit = hit || in_class(name, f);
        p = close + 2;
        continue;
      }
    }
    if (pattern[p] == '\\' && p + 1 < size) ++p;
    const uint32_t low = next_character(pattern, &p);
    uint32_t high = low;
    if (p + 1 < size && pattern[p] == '-' && pattern[p + 1] != ']') {
      ++p;
      if (pattern[p] == '\\' && p + 1 < size) ++p;
      high = next_character(pattern, &p);
    }
    for (uint32_t f : forms) hit = hit || (low <= f && f <= high);
  }
  *matched = hit != negate;
  *end = p + 1;
  return true;
}

bool has_wildcard(const std::string& argument) { return argument.find_first_of("*?[") != std::string::npos; }

}  // namespace

bool matches_pattern(const std::string& pattern, const std::string& name) {
  const size_t size = pattern.size();
  size_t p = 0;
  size_t n = 0;
  // The last '*' seen and the name position it has taken up to: on a
  // mismatch it takes one character more. Every other element takes exactly
  // one character, so going back to the last star alone finds every match
  // and the work stays within pattern length times name length.
  size_t star = std::string::npos;
  size_t star_taken = 0;
  while (n < name.size()) {
    if (p < size && pattern[p] == '*') {
      while (p < size && pattern[p] == '*') ++p;
      star = p;
      star_taken = n;
      continue;
    }
    if (p < size) {
      size_t after_name = n;
      const uint32_t c = next_character(name, &after_name);
      bool matched = false;
      size_t after_pattern = p;
      if (pattern[p] == '?') {
        matched = true;
        after_pattern = p + 1;
      } else if (!(pattern[p] == '[' && match_set(pattern, p, c, &matched, &after_pattern))) {
        if (pattern[p] == '\\' && p + 1 < size) ++after_pattern;
        matched = lower_letter(next_character(pattern, &after_pattern)) == lower_letter(c);
      }
      if (matched) {
        p = after_pattern;
        n = after_name;
        continue;
      }
    }
    if (star == std::string::npos) return false;
    next_character(name, &star_taken);
    n = star_taken;
    p = star;
  }
  while (p < size && pattern[p] == '*') ++p;
  return p == size;
}

bool argument_chooses(const std::string& argument, const std::string& name) {
  // "./pics" as the shell completes it names what "pics" does.
  size_t start = 0;
  while (argument.compare(start, 2, "./") == 0) start += 2;
  const std::string typed = argument.substr(start);
  const bool pattern = has_wildcard(typed) && matches_pattern(typed, name);
  std::string plain = normalise_name(typed);
  while (!plain.empty() && plain.back() == '/') plain.pop_back();
  if (plain.empty()) return pattern;
  if (names_equal(plain, name)) return true;
  if (name.size() > plain.size() && name[plain.size()] == '/' && names_equal(plain, name.substr(0, plain.size()))) {
    return true;
  }
  return pattern;
}

std::vector<ChosenEntry> choose_entries(const ArchiveState& state, const std::vector<std::string>& arguments) {
  std::vector<ChosenEntry> chosen;
  const size_t count = state.entries.size();
  if (arguments.empty()) {
    for (size_t i = 0; i < count; ++i) {
      if (state.entries[i].present) chosen.push_back({static_cast<int>(i), state.entries[i].name});
    }
    return chosen;
  }
  std::vector<char> taken(count, 0);
  for (const std::string& argument : arguments) {
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
      const ArchiveEntry& e = state.entries[i];
      if (!e.present || !argument_chooses(argument, e.name)) continue;
      any = true;
      if (taken[i]) continue;
      taken[i] = 1;
      chosen.push_back({static_cast<int>(i), e.name});
    }
    if (!any) chosen.push_back({-1, argument});
  }
  return chosen;
}

}  // namespace orrisk
