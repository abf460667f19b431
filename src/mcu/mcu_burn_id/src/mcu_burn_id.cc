// mcu_burn_id: reads or stores the board's identity strings in the MCU
// (class 0xFF command 33 reads, command 32 stores one 16-byte text; the kind
// travels only in the text itself). Die 0 only.
#include <cstdio>
#include <cstring>
#include <string>

#include "mcu_link.h"
#include "platform/platform.h"
#include "znmisc.h"

namespace {

struct IdKind {
  const char* name;
  size_t max_len;       // longest text stored and shown
  const char* prefix1;  // a text must begin with one of these (null: any)
  const char* prefix2;
  const char* invalid;  // message for a text that fails the check
};

const IdKind kKinds[] = {
    {"id_core_board", 12, "D5", nullptr, "core board sn invalid"},
    {"id_interface_board", 12, "L5", nullptr, "interface board sn invalid"},
    {"id_product", 16, "Q2", "Q7", "product sn invalid"},
    {"id_board", 4, nullptr, nullptr, "board id len invalid"},
};

void Usage(const char* prog) {
  for (const char* rw : {"r", "w"}) {
    for (const auto& k : kKinds) {
      std::printf(*rw == 'r' ? "%s r %s \n" : "%s w %s [decstr] \n", prog, k.name);
    }
  }
}

bool HasPrefix(const std::string& s, const char* prefix) {
  return prefix != nullptr && s.compare(0, std::strlen(prefix), prefix) == 0;
}

// A stored text shown as this kind: its first max_len bytes, or "empty".
std::string Shown(const IdKind& k, const char (&stored)[17]) {
  const std::string text(stored, strnlen(stored, 16));
  const bool matches = k.prefix1 == nullptr ? stored[0] != 0 : HasPrefix(text, k.prefix1) || HasPrefix(text, k.prefix2);
  return matches ? text.substr(0, k.max_len) : "empty";
}

bool Acceptable(const IdKind& k, const std::string& text) {
  if (text.empty() || text.size() > k.max_len) return false;
  return k.prefix1 == nullptr || HasPrefix(text, k.prefix1) || HasPrefix(text, k.prefix2);
}

// One line naming what is wrong, then the usage; status -1.
int Refuse(const char* prog, const std::string& why) {
  std::fprintf(stderr, "mcu_burn_id: %s\n", why.c_str());
  Usage(prog);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    // Help takes nothing after it: a word there is refused, not dropped.
    if (argc > 2) return Refuse(argv[0], std::string("unexpected argument \"") + argv[2] + "\" after " + argv[1]);
    Usage(argv[0]);
    return 0;
  }
  // Without a command nothing is read or stored: the usage, and a status
  // that says the job was not done.
  if (argc < 2) return Refuse(argv[0], "no command given (r or w)");
  const std::string op = argv[1];
  if (op != "r" && op != "w") return Refuse(argv[0], "unknown command \"" + op + "\" (r or w)");
  if (argc < 3) return Refuse(argv[0], "no identity kind given after " + op);
  const IdKind* kind = nullptr;
  for (const auto& k : kKinds) {
    if (std::strcmp(argv[2], k.name) == 0) kind = &k;
  }
  if (kind == nullptr) return Refuse(argv[0], std::string("unknown identity kind \"") + argv[2] + "\"");
  if (op == "w" && argc < 4) return Refuse(argv[0], std::string("no text given to store as ") + kind->name);
  const int taken = op == "w" ? 4 : 3;
  if (argc > taken) return Refuse(argv[0], std::string("unexpected argument \"") + argv[taken] + "\"");
  if (zn::platform::CheckDie() != 0) return 1;
  if (getChipIndex() != 0) {
    std::printf("only support vesk1\n");
    return -1;
  }
  if (op == "r") {
    char stored[17] = {0};
    const int rc = to_mcu_cmd_recv_data(0xFF, 33, 0, stored, 16);
    if (rc != 0) {
      std::printf("identity not read: %s (%d)%s\n", mcu_exchange_step(rc, 1), rc, mcu_exchange_lateness());
      return -1;
    }
    std::printf("%s\n", Shown(*kind, stored).c_str());
    return 0;
  }
  const std::string text = argv[3];
  if (!Acceptable(*kind, text)) {
    std::printf("%s\n", kind->invalid);
    Usage(argv[0]);
    return -1;
  }
  uint8_t frame[MCU_FRAME_BYTES] = {0};
  std::memcpy(frame + MCU_PAYLOAD_OFFSET, text.data(), text.size());
  const int rc = to_mcu_cmd_send_data(0xFF, 32, 0, frame, MCU_FRAME_BYTES);
  if (rc != 0) {
    std::printf("identity not stored: %s (%d)%s\n", mcu_exchange_step(rc, 0), rc, mcu_exchange_lateness());
    return -1;
  }
  return 0;
}
