// Process ids and names of the die's process table. The memory driver may
// report ids of a nested process-id namespace (a container); these map them
// to the die's own ids through the "NStgid" lines of "/proc/<n>/status".
#ifndef ZN_MONITOR_ZNHWMON_PROCESS_NAMES_H_
#define ZN_MONITOR_ZNHWMON_PROCESS_NAMES_H_

#include <string>

// The die's id N of the process whose status line reads "NStgid:\t<N>\t<pid>";
// pid itself when no process matches; -1 (after printing the system error
// with "can't open /proc") when "/proc" cannot be read.
int find_host_pid(int pid);

// The first argument of the command line of the die's process host_pid
// ("/proc/<host_pid>/cmdline", at most 1024 bytes, a final newline dropped).
// False when that file cannot be read; *name is then unchanged.
bool ReadProcessName(int host_pid, std::string* name);

#endif  // ZN_MONITOR_ZNHWMON_PROCESS_NAMES_H_
