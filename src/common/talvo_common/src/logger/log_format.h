// Line formatting shared by the console and the asynchronous logger.
#ifndef TALVO_COMMON_LOGGER_LOG_FORMAT_H_
#define TALVO_COMMON_LOGGER_LOG_FORMAT_H_

#include <cstdarg>
#include <cstddef>

#include "talvo_common/log_space.h"

namespace log_space {

// Formats "[LEVEL] [time.ms] [tid] file" (the level name coloured when color
// is set) followed by the caller's text into buf: at most size - 1
// characters, longer text is cut.
void FormatLine(char* buf, size_t size, bool color, int level, const char* time_text, int ms,
                int thread_id, const SourceFile& file, const char* format, va_list args);

}  // namespace log_space

#endif  // TALVO_COMMON_LOGGER_LOG_FORMAT_H_
