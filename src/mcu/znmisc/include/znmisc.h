// znmisc: which die this is, what product it belongs to and how hot it is,
// for the MCU link programs.
//
// The register words come from libzndevice (getCSRValue maps the page(s) of
// "/dev/mem" around the word; getBootMode, getPPID, getChipIndex read
// 0x2840460 bit 10 and 0x1060050 bits 0-6 and 8-10). The MCU link's product
// id differs from the device library's for the inner dies, so it lives here
// under its own namespace. No function reports failure other than by value.
#ifndef ZN_MCU_ZNMISC_H_
#define ZN_MCU_ZNMISC_H_

#include "zndevice.h"

namespace znmisc {

// One byte: PPID in boot mode 1; in boot mode 0 PPID on die 0 and 1 on the
// other dies, with bit 7 set.
int getProductID();

// Scans "/sys/class/hwmon/hwmon0" upwards (at most hwmon19), stopping at the
// first folder that is missing or whose "name" file is unreadable or empty;
// 1 with that folder in path when its name begins with name, else 0. path
// holds at least 64 bytes.
int find_sys_hwmon(char* path, const char* name);

// The on-chip sensor ("asr_temp_sensor"), channels as read (degrees): the
// hottest channel over ten samples 10 ms apart (per-channel integer means);
// the mean of channels 2, 3, 4, 7, 9, 10 (processor cores and DDR); channel
// 5 (AI0); channel 6 (AI1). 0 readings when the sensor is absent.
int get_ctsensor_max_temp();
// The largest per-channel mean (sum / rounds, truncated) of rounds samples of
// the ten channels: how get_ctsensor_max_temp combines its samples.
int hottest_channel_mean(const int (*samples)[10], int rounds);
int get_ctsensor_cpuddr_temp();
int get_ctsensor_ai0_temp();
int get_ctsensor_ai1_temp();

}  // namespace znmisc

#endif  // ZN_MCU_ZNMISC_H_
