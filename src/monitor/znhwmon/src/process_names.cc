// Namespace mapping of process ids and process names from "/proc".
#include "znhwmon/process_names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/platform.h"

namespace {

// A name that reads as a non-negative decimal number that fits an int.
bool PidName(const std::string& name, int* out) {
  // Nine digits reach at most 999999999, below the int limit of 2147483647, so the sum below can't
  // overflow. An empty or longer name is refused before *out is written.
  if (name.empty() || name.size() > 9) return false;
  int v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Compares pid with the second id on the NStgid line of /proc/n/status. The kernel lists a
// process's id in the reader's namespace first, then its id in each nested one.
bool NamespacePidMatches(int n, int pid) {
  char status[64];
  std::snprintf(status, sizeof status, "/proc/%d/status", n);
  FILE* f = zn::platform::Fopen(status, "r");
  if (f == nullptr) return false;
  char prefix[64];
  const int prefix_len = std::snprintf(prefix, sizeof prefix, "NStgid:\t%d\t", n);
  bool match = false;
  char line[512];
  while (!match && std::fgets(line, sizeof line, f) != nullptr) {
    // A process without a nested namespace has one id, and its line is exactly as long as the
    // prefix: for 1234, "NStgid:\t1234\n" and "NStgid:\t1234\t" both have 13 characters. Hence <=
    // skips it, while a second id makes the line longer.
    if (std::strstr(line, "NStgid") == nullptr || std::strlen(line) <= static_cast<size_t>(prefix_len)) continue;
    int own = 0;
    int nested = 0;
    if (std::sscanf(line, "NStgid:\t%d\t%d", &own, &nested) == 2 && nested == pid) match = true;
  }
  std::fclose(f);
  return match;
}

}  // namespace

int find_host_pid(int pid) {
  if (!zn::platform::Exists("/proc")) {
    errno = ENOENT;
    std::perror("can't open /proc");
    return -1;
  }
  for (const std::string& name : zn::platform::ListDir("/proc")) {
    int n = 0;
    if (PidName(name, &n) && NamespacePidMatches(n, pid)) return n;
  }
  // Without a nested match the id is taken to be valid here already and goes back unchanged; -1 is
  // kept for a missing /proc.
  return pid;
}

bool ReadProcessName(int host_pid, std::string* name) {
  if (host_pid < 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", host_pid);
  std::string text;
  if (zn::platform::ReadFileUpTo(path, 1024, &text) != 0) return false;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // The kernel separates the arguments in cmdline with NUL bytes, so the cut keeps the first one:
  // "cat\0file\0" gives "cat". A process with an empty cmdline yields true and an empty name.
  const size_t nul = text.find('\0');
  *name = nul == std::string::npos ? text : text.substr(0, nul);
  return true;
}
