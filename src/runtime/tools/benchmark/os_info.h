// The die's OS information as its runtime server reports it, for the usage
// sampler. Zeros when the server has no client or does not answer.
#pragma once

#include "utils.h"

OsInfo QueryOsInfo(int dev_id);
