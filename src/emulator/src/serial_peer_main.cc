// znemu_serial: the far ends of the die's serial lines on pseudo-terminals.
//
// Each port is a pseudo-terminal pair whose slave end is published (as a
// symbolic link) at the emulated path of a die, e.g. $ZN_EMU_ROOT/dev/ttyS3,
// where zn::platform::Open finds it; the peer keeps the slave open itself so
// that the line survives the system's open/close per exchange.
//
//   mcu mode:  the board MCU on one port. It answers the host's asks with
//              "$READY", command frames with an ack or their fixed-size reply
//              (values from a JSON script), data frames with an ack; it
//              records every frame as one JSON line and misbehaves when the
//              script says so.
//   link mode: a wire between two dies: bytes are relayed both ways between
//              a port of one emulator root and a port of another.
//
// Script (re-read whenever the file changes; fault counts start again then):
//   {"replies": {"0xee/17": 45, "0xdd/0": "MCU-1.0"},
//    "faults": [{"at": "ask", "fault": "wrong_ack", "skip": 0, "times": 1},
//               {"at": "command", "class": "0xee", "command": 17, "fault": "short_reply"}]}
// A number reply is sent little-endian, a text reply as its bytes; both are
// cut or zero-padded to the command's reply size. Without a scripted reply,
// class 0xFF command 33 answers the identity text last stored with command
// 32 and other reads answer zeros. Faults: "wrong_ack" (the ack's last letter
// differs), "short_reply" (one byte less), "silence" (no answer), "trickle"
// (the right answer, one byte every "gap_ms" milliseconds, default 1000);
// "at" is "ask", "command" or "data" (a data frame matches the command before
// it).
//
// Record lines: {"frame": "ask"|"command"|"data"|"junk", "class": c,
// "command": n, "argument": a, "bytes": "<hex>"} ("class" and "command" of
// a data frame are those of the command before it).
//
// --background: the program returns once its ports are published, printing
// the id of the process that serves them, so that a script can start the
// MCU and use the port in its next line (a port opened before it is
// published fails).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "die_files.h"
#include "emulator/emu.h"
#include "platform/files.h"

namespace {

using nlohmann::json;

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// Bytes of one frame arrive together; a frame that stops half-way for this
// long is dropped, so that a host that gave up cannot shift the next one.
constexpr int kInterByteMs = 1000;
constexpr size_t kFrameBytes = 80;
// A script is a few replies and faults.
constexpr size_t kMaxScriptBytes = size_t{1} << 20;
constexpr char kAck[] = "$READY";

void Usage(FILE* out, const char* prog) {
  std::fprintf(out,
               "Usage: %s mcu [--port PATH] [--script FILE] [--record FILE] [--background]\n"
               "       %s link ROOT_A PATH_A ROOT_B PATH_B [--background]\n"
               "Serves the far ends of the die's serial lines on pseudo-terminals until SIGTERM.\n"
               "  mcu   the board MCU on PATH (default /dev/ttyS3) of $ZN_EMU_ROOT: answers from the\n"
               "        JSON script, records every frame as a JSON line in the record file\n"
               "  link  relays bytes between PATH_A of root ROOT_A and PATH_B of root ROOT_B\n"
               "  --background  return once the ports are published (status 0), printing the id of\n"
               "        the process that serves them (stop it with kill); status 1 when they could\n"
               "        not be published\n",
               prog, prog);
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

// A published pseudo-terminal: the master end and the held slave end.
struct Port {
  int master = -1;
  int slave = -1;
  std::string slave_name;  // the pseudo-terminal's own path
  std::string link;        // where the slave end is published
};

// Serial device paths of the die only: nothing outside the root's /dev.
bool IsPortPath(const std::string& p) {
  return p.rfind("/dev/tty", 0) == 0 && p.find("..") == std::string::npos && p.size() < 64;
}

bool Publish(const std::string& root, const std::string& system_path, Port* port) {
  if (!IsPortPath(system_path)) {
    std::fprintf(stderr, "znemu_serial: %s is not a serial port path\n", system_path.c_str());
    return false;
  }
  port->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (port->master < 0 || ::grantpt(port->master) != 0 || ::unlockpt(port->master) != 0) {
    std::perror("znemu_serial: pseudo-terminal");
    return false;
  }
  const char* name = ::ptsname(port->master);
  if (name == nullptr) return false;
  const std::string slave_name = name;
  port->slave_name = slave_name;
  port->slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (port->slave < 0) {
    std::perror("znemu_serial: slave end");
    return false;
  }
  // Raw from the start: nothing the peer sends is echoed back before the
  // system sets the line up.
  struct termios t;
  if (::tcgetattr(port->slave, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(port->slave, TCSANOW, &t);
  }
  port->link = root + system_path;
  const std::string folder = system_path.substr(0, system_path.rfind('/'));
  const mode_t dir_mode = zn::emu::internal::ModesOfRoot(root).dir;
  // The link is made under a new name (symlink never follows nor reuses what
  // is at its name) and renamed into place.
  std::string tmp;
  bool ok = zn::emu::internal::MakeDieDirs(root, folder, dir_mode) == 0;
  for (int attempt = 0; ok && attempt < 16; ++attempt) {
    tmp = zn::emu::internal::NewTempName(port->link);
    ok = !tmp.empty();
    if (!ok) break;
    if (::symlink(slave_name.c_str(), tmp.c_str()) == 0) break;
    ok = errno == EEXIST;
    tmp.clear();
  }
  if (!ok || tmp.empty() || ::rename(tmp.c_str(), port->link.c_str()) != 0) {
    std::fprintf(stderr, "znemu_serial: cannot publish %s: %s\n", port->link.c_str(), std::strerror(errno));
    if (!tmp.empty()) ::unlink(tmp.c_str());
    port->link.clear();
    return false;
  }
  return true;
}

// A root named on the command line is used as the die's start-up would use
// it (made canonical, then PrepareRoot): never one that any user may write,
// nor one of another user that is not shared with this one. *root becomes
// the canonical name.
bool UsableRoot(std::string* root) {
  *root = zn::emu::CanonicalRoot(*root);
  std::string refusal;
  if (zn::emu::PrepareRoot(*root, zn::emu::KindOfRoot(*root), &refusal) == 0) return true;
  std::fprintf(stderr, "%s\n", refusal.c_str());
  return false;
}

// True when the link at path still names target.
bool LinkNames(const std::string& path, const std::string& target) {
  char buf[256];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf && std::string(buf, static_cast<size_t>(n)) == target;
}

void Unpublish(Port* port) {
  // A peer started after this one may have published the same path (a
  // script that starts the MCU again at once): its link stays.
  if (!port->link.empty() && LinkNames(port->link, port->slave_name)) ::unlink(port->link.c_str());
  if (port->slave >= 0) ::close(port->slave);
  if (port->master >= 0) ::close(port->master);
  *port = Port();
}

// Waits up to timeout_ms (-1: until stopped) for input; false on timeout or
// stop.
bool WaitReadable(int fd, int timeout_ms) {
  int waited = 0;
  while (!g_stop) {
    struct pollfd p = {fd, POLLIN, 0};
    const int slice = timeout_ms < 0 ? 200 : std::min(200, timeout_ms - waited);
    if (timeout_ms >= 0 && slice <= 0) return false;
    const int rc = ::poll(&p, 1, slice);
    if (rc > 0 && (p.revents & POLLIN)) return true;
    if (rc > 0 && (p.revents & (POLLHUP | POLLERR))) ::usleep(10000);
    waited += slice;
  }
  return false;
}

// Reads exactly n bytes, the first one waited for by first_ms, the rest by
// kInterByteMs each. The count read.
size_t ReadFrame(int fd, uint8_t* buf, size_t n, int first_ms) {
  size_t got = 0;
  while (got < n) {
    if (!WaitReadable(fd, got == 0 ? first_ms : kInterByteMs)) break;
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0 && !g_stop) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// ---- MCU mode ----

enum class FaultKind { kNone, kWrongAck, kShortReply, kSilence, kTrickle };

struct ScriptFault {
  std::string at;
  int cls = -1;
  int command = -1;
  FaultKind kind = FaultKind::kNone;
  int skip = 0;
  int times = 1;
  int gap_ms = 1000;  // trickle: between two bytes of the answer
  int seen = 0;       // matching frames so far
};

// Sleeps ms milliseconds, or less when the peer is told to stop.
void Pause(int ms) {
  for (int slept = 0; slept < ms && !g_stop; slept += 50) {
    ::usleep(static_cast<useconds_t>(std::min(50, ms - slept)) * 1000);
  }
}

int ScriptNumber(const json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) return static_cast<int>(std::strtol(v.get<std::string>().c_str(), nullptr, 0));
  throw std::runtime_error("not a number");
}

class Mcu {
 public:
  // record_fd: the record file, opened once (OpenRecordFile), or -1.
  Mcu(std::string script, int record_fd) : script_path_(std::move(script)), record_fd_(record_fd) {}
  ~Mcu() {
    if (record_fd_ >= 0) ::close(record_fd_);
  }
  Mcu(const Mcu&) = delete;
  Mcu& operator=(const Mcu&) = delete;

  void Serve(int fd) {
    while (!g_stop) {
      uint8_t frame[kFrameBytes] = {0};
      if (ReadFrame(fd, frame, 1, -1) != 1) continue;
      LoadScriptIfChanged();
      if (frame[0] == 0xA0) {
        const size_t got = 1 + ReadFrame(fd, frame + 1, 1, kInterByteMs);
        if (got != 2 || frame[1] != 0xA1) {
          Record("junk", frame, got);
          continue;
        }
        Record("ask", frame, 2);
        const ScriptFault* fault = Take("ask", -1, -1);
        Answer(fd, fault, nullptr);
      } else if (frame[0] == 0x02 || frame[0] == 0x00 || frame[0] == 0x01) {
        const size_t got = 1 + ReadFrame(fd, frame + 1, kFrameBytes - 1, kInterByteMs);
        if (got != kFrameBytes) {
          Record("junk", frame, got);
          continue;
        }
        if (frame[0] == 0x02) {
          cls_ = frame[4];
          command_ = frame[5];
          Record("command", frame, kFrameBytes);
          std::vector<uint8_t> reply = ReplyFor(cls_, command_);
          const ScriptFault* fault = Take("command", cls_, command_);
          Answer(fd, fault, reply.empty() ? nullptr : &reply);
        } else {
          Record("data", frame, kFrameBytes);
          // An identity text stored by the id burner (class 0xFF command 32).
          if (cls_ == 0xFF && command_ == 32) stored_id_.assign(frame + 4, frame + 20);
          const ScriptFault* fault = Take("data", cls_, command_);
          Answer(fd, fault, nullptr);
        }
      } else {
        Record("junk", frame, 1);
      }
    }
  }

 private:
  // The fixed reply of a read command, empty for commands answered by an ack.
  std::vector<uint8_t> ReplyFor(int cls, int command) {
    size_t n = 0;
    if (cls == 0xEE && command >= 17 && command <= 20) n = 4;
    if (cls == 0xEE && (command == 34 || command == 51 || command == 68)) n = 1;
    if ((cls == 0xFF && command == 33) || (cls == 0xDD && command == 0)) n = 16;
    if (n == 0) return {};
    std::vector<uint8_t> out(n, 0);
    auto it = replies_.find(std::make_pair(cls, command));
    if (it != replies_.end()) {
      const json& v = it->second;
      if (v.is_string()) {
        const std::string s = v.get<std::string>();
        for (size_t i = 0; i < n && i < s.size(); ++i) out[i] = static_cast<uint8_t>(s[i]);
      } else {
        const int64_t x = v.get<int64_t>();
        for (size_t i = 0; i < n && i < 8; ++i) out[i] = static_cast<uint8_t>(x >> (8 * i));
      }
    } else if (cls == 0xFF && command == 33) {
      for (size_t i = 0; i < n && i < stored_id_.size(); ++i) out[i] = stored_id_[i];
    }
    return out;
  }

  // reply null: an ack is due. fault null: none.
  void Answer(int fd, const ScriptFault* fault, const std::vector<uint8_t>* reply) {
    const FaultKind kind = fault ? fault->kind : FaultKind::kNone;
    if (kind == FaultKind::kSilence) return;
    std::vector<uint8_t> out = reply ? *reply : std::vector<uint8_t>(kAck, kAck + 6);
    if (kind == FaultKind::kWrongAck && !reply) out.back() = 'X';
    if (kind == FaultKind::kShortReply && !out.empty()) out.pop_back();
    if (kind != FaultKind::kTrickle) {
      WriteAll(fd, out.data(), out.size());
      return;
    }
    for (size_t i = 0; i < out.size() && !g_stop; ++i) {
      if (i > 0) Pause(fault->gap_ms);
      WriteAll(fd, &out[i], 1);
    }
  }

  const ScriptFault* Take(const std::string& at, int cls, int command) {
    for (auto& f : faults_) {
      if (f.at != at || (f.cls >= 0 && f.cls != cls) || (f.command >= 0 && f.command != command)) continue;
      const int index = f.seen++;
      if (index < f.skip) continue;
      if (f.times >= 0 && index >= f.skip + f.times) continue;
      return &f;
    }
    return nullptr;
  }

  void LoadScriptIfChanged() {
    if (script_path_.empty()) return;
    struct stat st;
    if (::stat(script_path_.c_str(), &st) != 0) return;
    if (st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec && st.st_size == size_) return;
    mtime_ = st.st_mtim;
    size_ = st.st_size;
    try {
      // Read as a user's file: a FIFO or device put in its place is
      // refused, never waited on.
      std::string text, error;
      if (!zn::platform::ReadUserFile(script_path_, kMaxScriptBytes, &text, &error)) throw std::runtime_error(error);
      const json j = json::parse(text);
      std::map<std::pair<int, int>, json> replies;
      std::vector<ScriptFault> faults;
      if (j.contains("replies")) {
        for (auto& [key, value] : j.at("replies").items()) {
          const size_t slash = key.find('/');
          if (slash == std::string::npos) throw std::runtime_error("reply key " + key);
          const int cls = static_cast<int>(std::strtol(key.substr(0, slash).c_str(), nullptr, 0));
          const int command = static_cast<int>(std::strtol(key.substr(slash + 1).c_str(), nullptr, 0));
          if (!value.is_string() && !value.is_number_integer()) throw std::runtime_error("reply " + key);
          replies[{cls, command}] = value;
        }
      }
      if (j.contains("faults")) {
        for (const auto& f : j.at("faults")) {
          ScriptFault s;
          s.at = f.at("at").get<std::string>();
          if (f.contains("class")) s.cls = ScriptNumber(f.at("class"));
          if (f.contains("command")) s.command = ScriptNumber(f.at("command"));
          const std::string kind = f.at("fault").get<std::string>();
          s.kind = kind == "wrong_ack"     ? FaultKind::kWrongAck
                   : kind == "short_reply" ? FaultKind::kShortReply
                   : kind == "silence"     ? FaultKind::kSilence
                   : kind == "trickle"     ? FaultKind::kTrickle
                                           : throw std::runtime_error("fault " + kind);
          if (f.contains("skip")) s.skip = f.at("skip").get<int>();
          if (f.contains("times")) s.times = f.at("times").get<int>();
          if (f.contains("gap_ms")) s.gap_ms = f.at("gap_ms").get<int>();
          faults.push_back(s);
        }
      }
      replies_ = std::move(replies);
      faults_ = std::move(faults);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "znemu_serial: script %s: %s\n", script_path_.c_str(), e.what());
    }
  }

  void Record(const char* kind, const uint8_t* bytes, size_t n) {
    if (record_fd_ < 0) return;
    json line = {{"frame", kind}, {"bytes", Hex(bytes, n)}};
    if (std::strcmp(kind, "command") == 0) {
      line["class"] = bytes[4];
      line["command"] = bytes[5];
      line["argument"] = bytes[6];
    } else if (std::strcmp(kind, "data") == 0) {
      line["class"] = cls_;
      line["command"] = command_;
    }
    const std::string text = line.dump() + "\n";
    WriteAll(record_fd_, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  std::string script_path_;
  int record_fd_ = -1;
  struct timespec mtime_ = {0, 0};
  off_t size_ = -1;
  std::map<std::pair<int, int>, json> replies_;
  std::vector<ScriptFault> faults_;
  std::vector<uint8_t> stored_id_;
  int cls_ = -1;
  int command_ = -1;
};

// ---- Link mode ----

void Relay(const Port& a, const Port& b) {
  while (!g_stop) {
    struct pollfd p[2] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}};
    const int rc = ::poll(p, 2, 200);
    if (rc <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      uint8_t buf[256];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) WriteAll(p[1 - i].fd, buf, static_cast<size_t>(n));
    }
  }
}

// --background: forks; the first process waits until the second has
// published its ports (or given up), prints its id and ends. Returns in the
// second process with *ready, the pipe end to report to, or ends the first.
constexpr int kStartLimitMs = 30000;  // a die's first set-up takes well below this

void Detach(int* ready) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("znemu_serial: pipe");
    std::exit(1);
  }
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("znemu_serial: fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::close(fds[0]);
    *ready = fds[1];
    // Standard output is the caller's (often a command substitution, which
    // ends only when every writer has closed it).
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
    return;
  }
  ::close(fds[1]);
  struct pollfd p = {fds[0], POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, kStartLimitMs);
  } while (rc < 0 && errno == EINTR);
  char byte = 0;
  if (rc > 0 && ::read(fds[0], &byte, 1) == 1) {
    std::printf("%d\n", static_cast<int>(pid));
    std::exit(0);
  }
  // The second process ended before its ports were published (it said why),
  // or is stuck: it is ended and waited for.
  if (rc == 0) {
    std::fprintf(stderr, "znemu_serial: the ports were not published within %d s\n", kStartLimitMs / 1000);
    ::kill(pid, SIGKILL);
  }
  ::waitpid(pid, nullptr, 0);
  std::exit(1);
}

// A die whose MCU comes up late (SerialPublishDelayMs).
void PublishDelay() {
  const int ms = zn::emu::SerialPublishDelayMs();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Tells the first process of --background that the ports are published.
void ReportReady(int* ready) {
  if (*ready < 0) return;
  const char byte = 1;
  (void)!::write(*ready, &byte, 1);
  ::close(*ready);
  *ready = -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Help takes nothing after it: a word there is refused, not dropped.
  if (argc > 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fprintf(stderr, "znemu_serial: unexpected argument \"%s\" after %s\n", argv[2], argv[1]);
    return 1;
  }
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    if (argc < 2) std::fprintf(stderr, "znemu_serial: no command given (mcu or link)\n");
    Usage(argc < 2 ? stderr : stdout, argv[0]);
    return argc < 2 ? 1 : 0;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string mode = argv[1];
  // --background may stand anywhere after the mode.
  bool background = false;
  std::vector<char*> rest;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--background") == 0) {
      background = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int ready = -1;
  if (mode == "mcu") {
    std::string port_path = "/dev/ttyS3", script, record;
    const int n = static_cast<int>(rest.size());
    for (int i = 0; i < n; ++i) {
      const std::string a = rest[i];
      if (i + 1 < n && a == "--port") {
        port_path = rest[++i];
      } else if (i + 1 < n && a == "--script") {
        script = rest[++i];
      } else if (i + 1 < n && a == "--record") {
        record = rest[++i];
      } else {
        if (a == "--port" || a == "--script" || a == "--record") {
          std::fprintf(stderr, "znemu_serial: %s needs a value\n", a.c_str());
        } else {
          std::fprintf(stderr, "znemu_serial: unexpected argument \"%s\" for mcu\n", a.c_str());
        }
        Usage(stderr, argv[0]);
        return 1;
      }
    }
    // A script that is there is read before anything is served: what cannot
    // be one (a folder, a FIFO, a device, an oversized file) ends the start.
    struct stat st;
    std::string text, error;
    if (!script.empty() && ::stat(script.c_str(), &st) == 0) {
      if (!zn::platform::ReadUserFile(script, kMaxScriptBytes, &text, &error)) {
        std::fprintf(stderr, "znemu_serial: script %s\n", error.c_str());
        return 1;
      }
      if (!json::accept(text)) {
        std::fprintf(stderr, "znemu_serial: script %s: not a JSON document\n", script.c_str());
        return 1;
      }
    }
    if (background) Detach(&ready);
    // A refused or unusable die is said in its one line.
    if (zn::emu::StartDie() != 0) return 1;
    // The record file is opened once, before anything is served: never
    // through a link, never another user's file, never a second name.
    int record_fd = -1;
    if (!record.empty()) {
      std::string why;
      record_fd = zn::emu::internal::OpenRecordFile(record, 0600, &why);
      if (record_fd < 0) {
        std::fprintf(stderr, "znemu_serial: the record file %s is not used: %s\n", record.c_str(), why.c_str());
        return 1;
      }
    }
    Mcu mcu(script, record_fd);
    Port port;
    PublishDelay();
    if (!Publish(zn::emu::Root(), port_path, &port)) {
      Unpublish(&port);
      return 1;
    }
    ReportReady(&ready);
    mcu.Serve(port.master);
    Unpublish(&port);
    return 0;
  }
  if (mode == "link" && rest.size() == 4) {
    if (background) Detach(&ready);
    Port a, b;
    std::string root_a = rest[0], root_b = rest[2];
    const bool ok = UsableRoot(&root_a) && UsableRoot(&root_b) && Publish(root_a, rest[1], &a) &&
                    Publish(root_b, rest[3], &b);
    if (ok) {
      ReportReady(&ready);
      Relay(a, b);
    }
    Unpublish(&a);
    Unpublish(&b);
    return ok ? 0 : 1;
  }
  if (mode == "link") {
    if (rest.size() > 4) {
      std::fprintf(stderr, "znemu_serial: unexpected argument \"%s\" for link\n", rest[4]);
    } else {
      std::fprintf(stderr, "znemu_serial: link takes ROOT_A PATH_A ROOT_B PATH_B, %zu of them were given\n",
                   rest.size());
    }
  } else {
    std::fprintf(stderr, "znemu_serial: unknown command \"%s\" (mcu or link)\n", mode.c_str());
  }
  Usage(stderr, argv[0]);
  return 1;
}
