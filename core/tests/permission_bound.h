// Tests of files that cannot be read must hold when they run as the
// superuser too, whom file permissions do not stop. The tool under test then
// runs with the two capabilities that override them given up, for itself
// and whatever it starts: it stays the same user in the same folders and
// meets the permissions as their owner does.
#ifndef CORE_TESTS_PERMISSION_BOUND_H_
#define CORE_TESTS_PERMISSION_BOUND_H_

#include <unistd.h>

#include <string>

namespace orrisk {

// A shell command prefix (setpriv, of util-linux) for a program that must
// meet file permissions; empty for any user but the superuser.
inline std::string permission_bound_prefix() {
  if (geteuid() != 0) return std::string();
  return "setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search ";
}

}  // namespace orrisk

#endif  // CORE_TESTS_PERMISSION_BOUND_H_
