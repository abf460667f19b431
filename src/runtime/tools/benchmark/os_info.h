// The die's OS information as its runtime server reports it, for the usage
// sampler. Zeros when the server has no client or does not answer; the first
// time that happens in a process one line says so, later samples stay quiet.
#pragma once

#include "utils.h"

OsInfo QueryOsInfo(int dev_id);
