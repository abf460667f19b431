// Board helpers of the exporter: programs run from argument vectors (never
// through a shell), register words through the "devmem" tool, interface
// addresses, the host's address and the die's chip id.
#ifndef ZN_MONITOR_ZNEXPORTER_BOARD_HELPERS_H_
#define ZN_MONITOR_ZNEXPORTER_BOARD_HELPERS_H_

#include <string>
#include <vector>

// Runs the program; its exit status (0-255), or -74 after printing
// "[run_command 25] Error executing command <argv[0]>" when it cannot start.
int run_command(const std::vector<std::string>& argv);
// Runs the program and copies the first line of its output (at most 511
// characters, line end included, not terminated: pass a zeroed buffer of 512
// bytes) into out. 0, also with no output; -1 after printing "Failed to
// execute the command <argv[0]> \r\n" when it cannot start.
int get_command(const std::vector<std::string>& argv, char* out);

// Record files the host peer writes.
inline constexpr char kZnDeviceRecordDir[] = "/opt/zn/run/zndevice/";
// Unlinks the regular files of the record folder (no recursion, no shell).
int remove_old_zndevice_files();

// Bits 8-10 of the chip word 0x1060050 (the die index on its board); the
// negative result of get_command on failure.
int get_Chip_ID();
// The board word 0x2840720; negative on failure.
int get_board_id();
// The IPv4 address of an interface as dotted text; 0, or negative after
// printing "ioctl SIOCGIFADDR failed \r".
int getDeviceIp(const std::string& ifname, std::string* out);
// The host's address: the address of "br0" on die 0 ("meth0" on the others)
// with (die index + 1) taken from its last octet; a last octet that would
// drop below 0 is a failure. Prints "host ip=<addr> \r\n". 0 or negative.
int get_host_ip_inner(std::string* out);
// Up to ten tries of get_host_ip_inner, 1 s of die time apart; 0 or -1.
int get_host_ip(std::string* out);
// The die's 16-byte efuse chip id as 32 lower-case hex digits; 0.
int get_chipid(std::string* out);

#endif  // ZN_MONITOR_ZNEXPORTER_BOARD_HELPERS_H_
