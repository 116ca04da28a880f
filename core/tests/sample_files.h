// Where the tests find their files: testdata/ in the repository on every
// run, and the wider corpus as well when the build names one
// (-DORRISK_CORPUS=...). Tests over the corpus alone, with figures pinned
// for its files, sit behind #ifdef ORRISK_CORPUS and so exist only then.
#ifndef CORE_TESTS_SAMPLE_FILES_H_
#define CORE_TESTS_SAMPLE_FILES_H_

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace orrisk {
namespace samples {

inline std::string testdata_path(const std::string& relative) { return std::string(ORRISK_TESTDATA) + "/" + relative; }

inline bool is_file(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The path of `relative` ("mp3/lame-cbr128-crc.mp3") in testdata/, else in
// the wider corpus when it is configured; empty when neither holds it.
inline std::string sample_path(const std::string& relative) {
  if (is_file(testdata_path(relative))) return testdata_path(relative);
#ifdef ORRISK_CORPUS
  const std::string wider = std::string(ORRISK_CORPUS) + "/" + relative;
  if (is_file(wider)) return wider;
#endif
  return std::string();
}

// The inputs in one folder ("jpeg", "jpeg/refuse") of testdata/ and, when
// configured, of the wider corpus, as full paths sorted by name; a name in
// both is listed once. The golden files and tables of testdata/ are not
// inputs and are left out.
inline std::vector<std::string> sample_files(const std::string& folder) {
  static const std::set<std::string> kNotInputs = {"vlx", "snq", "gmv", "axr", "tvz", "mrw", "csv", "md", "py"};
  std::vector<std::string> roots = {ORRISK_TESTDATA};
#ifdef ORRISK_CORPUS
  roots.push_back(ORRISK_CORPUS);
#endif
  std::vector<std::pair<std::string, std::string>> found;  // name, path
  std::set<std::string> seen;
  for (const std::string& root : roots) {
    const std::string dir = root + "/" + folder;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      const size_t dot = name.rfind('.');
      if (dot != std::string::npos && kNotInputs.count(name.substr(dot + 1)) != 0) continue;
      if (!is_file(dir + "/" + name) || !seen.insert(name).second) continue;
      found.emplace_back(name, dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (const auto& item : found) paths.push_back(item.second);
  return paths;
}

// Every input of every folder, the refused ones included.
inline std::vector<std::string> all_sample_files() {
  std::vector<std::string> paths;
  for (const char* folder : {"jpeg", "jpeg/refuse", "mp3", "mp3/refuse", "image", "image/refuse", "generic"}) {
    for (const std::string& path : sample_files(folder)) paths.push_back(path);
  }
  return paths;
}

}  // namespace samples
}  // namespace orrisk

#endif  // CORE_TESTS_SAMPLE_FILES_H_
