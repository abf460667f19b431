// The environment as it was when the libraries were loaded: the one home of
// every read of the environment by a library of the system.
//
// glibc's setenv and putenv may move and free the environment array while
// another thread walks it in getenv, and tzset, localtime, mktime (and
// strftime's %Z for a time without a zone name) walk it for TZ each time. A
// caller may change its environment at any moment on any of its threads, so
// no library reads it after start-up: this library copies all of it, and
// reads the time zone once (tzset), while it is loaded, before any other
// library of the system runs code (each links this one, so the loader runs
// this one's initialiser first) and so before any thread of theirs starts
// and before any load. A program loads it before main; Python while it
// imports the module, holding the interpreter lock under which Python code
// changes the environment. Time stamps then use localtime_r and gmtime_r
// only, which after one tzset never read the environment again. OpenSSL's
// configuration (OPENSSL_CONF), which it would read at its first use, is
// loaded here too.
//
// A program's main() may read its own environment while it starts, before
// its threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zn {
namespace env {

// NAME's value at start-up, or nullopt when it was not set.
std::optional<std::string> Get(const char* name);

// NAME's value at start-up, or fallback when it was not set.
std::string GetOr(const char* name, const std::string& fallback);

// Takes the copy (and the time zone) again from the environment as it is now.
// Only for a caller on whose process no other thread can be reading or
// changing the environment: a test's main thread before it starts threads,
// or a child just made by fork. A copy taken earlier stays valid for the
// threads still reading it. What a library derived once while it loaded
// (the platform mode, the compute threads, the log levels) keeps its value;
// the runtime's and the emulator's settings are taken again by their own
// RereadEnvironment().
void Retake();

// The process's arguments (argv[0] first) as they were when this library
// loaded, before the program's main could reorder them (getopt does); empty
// where the C library hands its initialisers none. What a library decides
// while it loads (the configuration store: whether it may write its file)
// can look at the command line only through here.
const std::vector<std::string>& StartArguments();

}  // namespace env
}  // namespace zn
