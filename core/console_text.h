// Texts every program shows that come from the build settings, the
// progress bar the archive tool and the batch tools share, and what tells
// a terminal from a pipe or a log.
#ifndef CORE_CONSOLE_TEXT_H_
#define CORE_CONSOLE_TEXT_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#ifndef ORRISK_BUILD_DATE
#define ORRISK_BUILD_DATE "unknown date"
#endif
#ifndef ORRISK_AUTHOR
#define ORRISK_AUTHOR "the Orrisk developers"
#endif
#ifndef ORRISK_RIGHTS
#define ORRISK_RIGHTS "Free software; see the suite's README for terms."
#endif
#ifndef ORRISK_RIGHTS_2
#define ORRISK_RIGHTS_2 "Provided as it is, without warranty of any kind."
#endif
#ifndef ORRISK_WEBSITE
#define ORRISK_WEBSITE "Home: the Orrisk suite's repository."
#endif
#ifndef ORRISK_CONTACT
#define ORRISK_CONTACT "Bug reports: the suite's issue tracker."
#endif

namespace orrisk {

inline constexpr char kBuildDate[] = ORRISK_BUILD_DATE;
inline constexpr char kBuildAuthor[] = ORRISK_AUTHOR;
inline constexpr char kRightsNotice[] = ORRISK_RIGHTS;
inline constexpr char kRightsNotice2[] = ORRISK_RIGHTS_2;
inline constexpr char kWebsiteLine[] = ORRISK_WEBSITE;
inline constexpr char kContactLine[] = ORRISK_CONTACT;

constexpr int kProgressBarWidth = 36;

// Every wrong command line of every program ends with the usage text and
// this status; --help shows the same text with status 0.
constexpr int kUsageStatus = 255;
inline constexpr char kUnknownSwitchText[] = "unknown switch: '%s'\n";

// Progress bars and the pause are for a person at a terminal; in a pipe, a
// log or a script they would garble the output or swallow its input.
inline bool is_terminal(FILE* stream) { return stream != nullptr && isatty(fileno(stream)) == 1; }

// The fixed text for a file that cannot be read, and the system's reason
// when the file is there after all: "file does not exist (Permission
// denied)". The fixed text comes first, so whatever matches it still does.
inline std::string unreadable_file_reason(const char* fixed, const std::string& path) {
  const std::string text = fixed;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return errno == ENOENT ? text : text + " (" + std::strerror(errno) + ")";
  if (!S_ISREG(info.st_mode)) return text + " (not a regular file)";
  FILE* probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) return text + " (" + std::strerror(errno) + ")";
  std::fclose(probe);
  return text;
}

// A name as it may go to a terminal: bytes below 0x20 and 0x7F shown as
// \xHH, so that a stored or typed name cannot move the cursor, rewrite a
// line or ring. Every program prints names through this; files on disk keep
// their bytes.
inline std::string printable_name(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// The character of `text` at *position, which moves past it: a well-formed
// UTF-8 sequence gives its code point; any other byte stands alone and
// gives 0x110000 + byte, a value no code point has, so that a name in
// another encoding still counts one character per byte.
inline uint32_t next_character(const std::string& text, size_t* position) {
  const size_t i = *position;
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  int extra = 0;
  uint32_t value = 0;
  uint32_t lowest = 0;
  if (lead < 0x80) {
    *position = i + 1;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1F;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0F;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    value = lead & 0x07;
    lowest = 0x10000;
  }
  if (extra == 0 || i + static_cast<size_t>(extra) >= text.size()) {
    *position = i + 1;
    return 0x110000u + lead;
  }
  for (int k = 1; k <= extra; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      *position = i + 1;
      return 0x110000u + lead;
    }
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no characters.
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    *position = i + 1;
    return 0x110000u + lead;
  }
  *position = i + 1 + static_cast<size_t>(extra);
  return value;
}

// The characters `text` shows as, counted as next_character splits it.
inline size_t character_count(const std::string& text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) next_character(text, &i);
  return count;
}

// '[', h 'X', 36 - h spaces, ']' (h kept within 0..36).
inline std::string progress_bar_filled(int h) {
  if (h > kProgressBarWidth) h = kProgressBarWidth;
  if (h < 0) h = 0;
  return "[" + std::string(static_cast<size_t>(h), 'X') + std::string(static_cast<size_t>(kProgressBarWidth - h), ' ') +
         "]";
}

// The bar with h = (36 * done + total / 2) / total.
inline std::string progress_bar(int done, int total) {
  return progress_bar_filled(total > 0 ? (kProgressBarWidth * done + total / 2) / total : kProgressBarWidth);
}

}  // namespace orrisk

#endif  // CORE_CONSOLE_TEXT_H_
