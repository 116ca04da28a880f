// Header of the tvz and mrw formats.
#include "tools/lzh/named_header.h"

#include "core/path_names.h"
#include "core/pearson_hash.h"

namespace orrisk {

bool write_named_header(DataStream& output, const char* magic, int version, uint32_t original_size,
                        const std::string& stored_name) {
  // Room for magic and version, the size, the longest name, its 0 byte and the check: 264 bytes.
  uint8_t bytes[3 + 4 + kStoredNameLimit + 2];
  int n = 0;
  bytes[n++] = static_cast<uint8_t>(magic[0]);
  bytes[n++] = static_cast<uint8_t>(magic[1]);
  bytes[n++] = static_cast<uint8_t>(version);
  for (int shift = 24; shift >= 0; shift -= 8) bytes[n++] = static_cast<uint8_t>(original_size >> shift);
  const size_t name_length = stored_name.size() < kStoredNameLimit ? stored_name.size() : kStoredNameLimit;
  for (size_t i = 0; i < name_length; ++i) {
    // A 0 inside the name would end it early; the header then stays valid.
    if (stored_name[i] == 0) break;
    bytes[n++] = static_cast<uint8_t>(stored_name[i]);
  }
  bytes[n++] = 0;
  // The check covers the size, the name and its 0 byte, but not the magic or the version. For a
  // one-letter name it hashes 4 + 1 + 1 = 6 bytes.
  bytes[n] = pearson_hash(bytes + 3, static_cast<size_t>(n - 3));
  ++n;
  return output.write(bytes, 1, n) == n;
}

bool read_named_header(DataStream& input, const char* magic, NamedHeader* header) {
  uint8_t start[7];
  if (input.read(start, 1, 7) != 7) return false;
  if (start[0] != static_cast<uint8_t>(magic[0]) || start[1] != static_cast<uint8_t>(magic[1])) return false;
  // The check starts with the four size bytes and is carried on byte by byte through the name, so
  // it covers the same bytes as in write_named_header.
  uint8_t check = pearson_hash(start + 3, 4);
  const uint32_t size = (static_cast<uint32_t>(start[3]) << 24) | (static_cast<uint32_t>(start[4]) << 16) |
                        (static_cast<uint32_t>(start[5]) << 8) | start[6];
  std::string name;
  bool terminated = false;
  // The bound is inclusive: 255 characters and the 0 byte take 256 reads.
  for (int i = 0; i <= kStoredNameLimit; ++i) {
    const int b = input.get_byte();
    if (b < 0) return false;
    // The 0 byte has to enter the check too, so this comes before the test for the end.
    check = pearson_step(check, static_cast<uint8_t>(b));
    if (b == 0) {
      terminated = true;
      break;
    }
    name.push_back(static_cast<char>(b));
  }
  if (!terminated) return false;
  const int stored_check = input.get_byte();
  if (stored_check < 0 || stored_check != check) return false;
  if (size >= 0x80000000u) return false;
  // The result is filled in only after every test has passed, so a failed read leaves the caller's
  // header as it was. The version is handed over without being judged here.
  header->version = start[2];
  header->original_size = size;
  header->stored_name = name;
  return true;
}

bool recognise_named_header(DataStream& input, const char* magic, NamedHeader* header) {
  input.rewind();
  const bool valid = read_named_header(input, magic, header);
  // The second rewind lets the caller read the file from its first byte, whether or not the header
  // matched.
  input.rewind();
  return valid;
}

std::string named_header_output_name(const std::string& input_name, const std::string& stored_name) {
  // A hostile header could name "../x" or "/etc/x": only the last path
  // component is used, and "." or ".." count as no name.
  std::string plain = base_name(stored_name);
  if (!plain.empty() && plain != "." && plain != "..") return plain;
  return replace_extension(input_name, "unc");
}

}  // namespace orrisk
