// Makes fuzz seeds in a compressed format: converts each named file with
// one library into the output folder.
//   make_seeds <velmar|sondrel|glimmet|ambrix> <folder> <files...>
#include <cstdio>
#include <cstring>
#include <string>

#include "generic/ambrix.h"
#include "image/glimmet.h"
#include "jpeg/velmar.h"
#include "mp3/sondrel.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  bool (*convert)(const char*, const char*, char*) = orrisk::ambrix_convert_file;
  if (std::strcmp(argv[1], "velmar") == 0) convert = orrisk::velmar_convert_file;
  if (std::strcmp(argv[1], "sondrel") == 0) convert = orrisk::sondrel_convert_file;
  if (std::strcmp(argv[1], "glimmet") == 0) convert = orrisk::glimmet_convert_file;
  int made = 0;
  for (int i = 3; i < argc; ++i) {
    const char* base = std::strrchr(argv[i], '/');
    std::string out = std::string(argv[2]) + "/" + (base ? base + 1 : argv[i]) + ".seed";
    if (convert(argv[i], out.c_str(), nullptr)) ++made;
  }
  std::printf("%d seeds\n", made);
  return 0;
}
