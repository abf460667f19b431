// The manager's console view, shown while the daemon runs in the terminal's
// foreground: thread "PrintVeskInfo" redraws the selected table on standard
// error once a second (DMSManager::PrintVeskInfo), thread "GetKeyPressed"
// reads one key every 200 ms: "n" next view, "p" previous view (both stop at
// the ends), "1" to "4" that view; every other key is ignored.
//
// The key reader takes standard input out of canonical mode and into
// non-blocking mode only for the moment of its read, and puts back the
// terminal settings and file status flags it found on every path out.
#pragma once

#include <atomic>

namespace runtime::dms {

// The selected view, a Property from device (1) to model (4); starts on the
// device view. Written by the key reader only.
extern std::atomic<int> property_type;

}  // namespace runtime::dms
