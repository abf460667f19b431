// The crypto check programs on the emulated die: spacc_check driven in-process
// against the emulated crypto engine's request log, the round-trip checks,
// the file tools and the model-file tools run as programs.
#include <fcntl.h>
#include <linux/if_alg.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/crypto_engine.h"
#include "emulator/emu.h"
#include "hx_rt/hx_rt.h"
#include "spacc_check.h"
#include "zn_test/child_process.h"
#include "zn_test/other_user.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using zn::emu::CryptoRequest;

std::string Bin(const char* name) { return std::string(ZN_BIN_DIR) + "/" + name; }

struct SpaccRun {
  int rc = 0;
  std::string out;
  std::vector<CryptoRequest> requests;
};

SpaccRun Spacc(std::vector<std::string> args) {
  args.insert(args.begin(), "spacc_check");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  zn::emu::ClearCryptoRequestLog();
  testing::internal::CaptureStdout();
  SpaccRun r;
  r.rc = SpaccCheckMain(static_cast<int>(args.size()), argv.data());
  r.out = testing::internal::GetCapturedStdout();
  r.requests = zn::emu::CryptoRequestLog();
  return r;
}

std::vector<uint64_t> Lengths(const std::vector<CryptoRequest>& log, int op) {
  std::vector<uint64_t> out;
  for (const auto& r : log) {
    if (r.op == op) out.push_back(r.length);
  }
  return out;
}

std::string ReadAll(const std::string& path) { return zn_test::ReadFile(path); }

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  chmod(path.c_str(), mode);
}

std::string EmuPath(const std::string& system_path) { return zn::emu::RootPath(system_path); }

// A FIFO held open for reading and writing by the test with bytes waiting in
// it: a program that opens and reads it neither blocks nor fails, so a
// program that should refuse it and does not is seen taking the bytes.
class HeldFifo {
 public:
  HeldFifo(const std::string& path, const std::string& bytes) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HeldFifo() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // What is still waiting in the FIFO.
  std::string Left() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
};

// ---- spacc_check ---------------------------------------------------------------

struct CliCase {
  std::vector<std::string> args;
  int rc;
  std::string output;   // a line the run prints
  size_t requests;      // data requests the engine saw
};

TEST(SpaccCheckTest, CommandLineAndDispatch) {
  const CliCase cases[] = {
      // No mode: the usage and the modes, but nothing ran.
      {{}, -1, "spacc support modes:\nnull \r\ndes_ecb \r\n", 0},
      {{"-h"}, 0, "md5_hmac \r\n", 0},
      {{"aes_cbc", "16"}, -1, "[ciphermode] [len] [zero_copy | nozero_copy] [efusekey | noefusekey] \r\n", 0},
      {{"aes_gcm", "16", "nozero_copy", "noefusekey"}, -1, "spacc support modes:", 0},
      {{"aes_cbc", "16", "copy", "noefusekey"}, -1, "[hashmode] [len] [zero_copy | nozero_copy] \r\n", 0},
      {{"aes_cbc", "16", "nozero_copy"}, -1, "[ciphermode]", 0},
      {{"aes_cbc", "16", "nozero_copy", "maybe"}, -1, "[ciphermode]", 0},
      // A word past the ones a mode takes is refused, not dropped.
      {{"sha1", "16", "nozero_copy", "anything"}, -1, "[hashmode] [len] [zero_copy | nozero_copy] \r\n", 0},
      {{"aes_cbc", "16", "nozero_copy", "noefusekey", "extra"}, -1, "[ciphermode]", 0},
      {{"sha1", "16", "nozero_copy"}, 0, "digest compare pass.", 1},
      // A refusal ends non-zero: nothing ran, which is not a pass.
      {{"sha1", "0", "nozero_copy"}, -1, "data len must be bigger than zero.", 0},
      {{"aes_cbc", "abc", "nozero_copy", "noefusekey"}, -1, "data len must be bigger than zero.", 0},
      // A number with more after it is no length (it would run with 12).
      {{"sha1", "12abc", "nozero_copy"}, -1, "[hashmode] [len] [zero_copy | nozero_copy] \r\n", 0},
      {{"sha1", "0x1g", "nozero_copy"}, -1, "[hashmode] [len] [zero_copy | nozero_copy] \r\n", 0},
      {{"sha1", "99999999999", "nozero_copy"}, -1, "[hashmode] [len] [zero_copy | nozero_copy] \r\n", 0},
      {{"sha256", "1048576", "nozero_copy"}, -1, "spacc hash have bug now, can not handle more than 1M - 1.", 0},
      {{"sha256", "1048575", "nozero_copy"}, 0, "digest compare pass.", 1},
      {{"aes_xts", "1048561", "nozero_copy", "noefusekey"}, -1, "aes_xts have bug on hw, can not chain handle.", 0},
      {{"aes_xts", "64", "nozero_copy", "efusekey"}, -1, "efuse key can not support xts.", 0},
      {{"aes_cbc", "64", "zero_copy", "noefusekey"}, -1, "zero copy is not available on this platform (no AF_ALG)", 0},
      {{"null", "64", "zero_copy", "noefusekey"}, 0, "decrypt compare pass.", 2},
  };
  for (const CliCase& c : cases) {
    const SpaccRun r = Spacc(c.args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.rc, c.rc) << what << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.output)) << what;
    EXPECT_EQ(r.requests.size(), c.requests) << what;
  }
}

TEST(SpaccCheckTest, RequestsAsTheEngineSeesThem) {
  // "0x20": 32 bytes in one request per direction, no padding.
  SpaccRun r = Spacc({"aes_cbc", "0x20", "nozero_copy", "noefusekey"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("test data len 32 :"));
  EXPECT_EQ(Lengths(r.requests, 1), std::vector<uint64_t>{32});
  EXPECT_EQ(Lengths(r.requests, 0), std::vector<uint64_t>{32});
  ASSERT_EQ(r.requests.size(), 2u);
  EXPECT_EQ(r.requests[0].algorithm, "spacc-cbc-aes");
  EXPECT_EQ(r.requests[0].key_len, 16u);
  EXPECT_EQ(r.requests[0].iv.size(), 16u);

  // 100 bytes go as 112: twelve padding bytes of value 12.
  r = Spacc({"aes_cbc", "100", "nozero_copy", "noefusekey"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(Lengths(r.requests, 1), std::vector<uint64_t>{112});
  ASSERT_EQ(r.requests[0].tail.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(r.requests[0].tail.begin() + 4, r.requests[0].tail.end()),
            std::vector<uint8_t>(12, 12));

  // ECB above one piece: a full piece and the padded rest, each way.
  r = Spacc({"des_ecb", "2000001", "nozero_copy", "noefusekey"});
  EXPECT_EQ(Lengths(r.requests, 1), (std::vector<uint64_t>{1048560, 951456}));
  EXPECT_EQ(Lengths(r.requests, 0), (std::vector<uint64_t>{1048560, 951456}));
  EXPECT_EQ(r.requests[0].iv.size(), 8u) << "DES sends an 8-byte IV";

  // Chaining modes above one piece: the real IV, then a zero IV; the engine
  // carries the chain, so both directions still equal OpenSSL.
  r = Spacc({"aes_ctr", "1048561", "nozero_copy", "noefusekey"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("encrypt compare pass."));
  EXPECT_THAT(r.out, HasSubstr("decrypt compare pass."));
  ASSERT_EQ(Lengths(r.requests, 1), (std::vector<uint64_t>{1048560, 16}));
  EXPECT_EQ(r.requests[0].iv[0], 0xFF);
  EXPECT_EQ(r.requests[1].iv, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(r.requests[2].iv, r.requests[0].iv) << "decryption starts from the real IV again";

  // The efuse key: zero key bytes, odd key length.
  r = Spacc({"aes_cbc", "64", "nozero_copy", "efusekey"});
  ASSERT_FALSE(r.requests.empty());
  EXPECT_EQ(r.requests[0].key_len, 17u);
  r = Spacc({"des_cbc", "64", "nozero_copy", "efusekey"});
  ASSERT_FALSE(r.requests.empty());
  EXPECT_EQ(r.requests[0].key_len, 9u);
}

TEST(SpaccCheckTest, EveryFamilyAgreesWithOpenssl) {
  const std::vector<std::vector<std::string>> runs = {
      {"null", "3000000", "nozero_copy", "noefusekey"},
      {"des_ecb", "2000008", "nozero_copy", "noefusekey"},
      {"des_cbc", "1048576", "nozero_copy", "noefusekey"},
      {"aes_ecb", "4096", "nozero_copy", "noefusekey"},
      {"aes_cfb", "1048600", "nozero_copy", "noefusekey"},
      {"aes_ofb", "77", "nozero_copy", "noefusekey"},
      {"aes_xts", "4096", "nozero_copy", "noefusekey"},
      {"sm4_ecb", "2097152", "nozero_copy", "noefusekey"},
      {"sm4_cbc", "1048561", "nozero_copy", "noefusekey"},
      {"sm4_cfb", "33", "nozero_copy", "noefusekey"},
      {"sm4_ctr", "1048576", "nozero_copy", "noefusekey"},
      {"sm4_ofb", "1000", "nozero_copy", "noefusekey"},
      {"sha224", "1000", "nozero_copy"},
      {"sha384", "1", "nozero_copy"},
      {"sha512", "65536", "nozero_copy"},
      {"sm3", "1048575", "nozero_copy"},
      {"md5", "3", "nozero_copy"},
      {"sha1_hmac", "100", "nozero_copy"},
      {"sha224_hmac", "100", "nozero_copy"},
      {"sha256_hmac", "100", "nozero_copy"},
      {"sha384_hmac", "100", "nozero_copy"},
      {"sha512_hmac", "100", "nozero_copy"},
      {"sm3_hmac", "100", "nozero_copy"},
      {"md5_hmac", "100", "nozero_copy"},
  };
  for (const auto& args : runs) {
    const SpaccRun r = Spacc(args);
    EXPECT_EQ(r.rc, 0) << args[0] << " " << args[1] << "\n" << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("fail"))) << args[0];
    EXPECT_THAT(r.out, HasSubstr("compare pass.")) << args[0];
  }
  EXPECT_FALSE(fs::exists("err_log.txt"));
}

TEST(SpaccCheckTest, MismatchIsPrintedLoggedAndFailsTheRun) {
  fs::remove("err_log.txt");
  for (int round = 0; round < 2; ++round) {
    zn::emu::CorruptCryptoResults(1);
    const SpaccRun r = Spacc({"aes_cbc", "64", "nozero_copy", "noefusekey"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_THAT(r.out, HasSubstr("compare fail begin at index:0\n"));
    EXPECT_THAT(r.out, HasSubstr("encrypt compare fail!!!!!!!!!!!!!!!!!!!!!!\n"));
  }
  zn::emu::CorruptCryptoResults(1);
  const SpaccRun digest = Spacc({"sha256_hmac", "64", "nozero_copy"});
  EXPECT_EQ(digest.rc, -1);
  // Appended by every failing run, never truncated. The engine decrypts its
  // own (corrupted) ciphertext, so decryption fails as well.
  EXPECT_EQ(ReadAll("err_log.txt"),
            "encrypt compare fail\ndecrypt compare fail\nencrypt compare fail\ndecrypt compare fail\n"
            "digest compare fail\n");
}

// ./err_log.txt is appended to only as the program's own file: one that
// another user left there (to read later, or to have it grow), or a second
// name of another file, is refused with a line and left as it was.
TEST(SpaccCheckTest, AnErrorLogThatIsNotTheProgramsOwnIsNotAppendedTo) {
  const std::string why_not = zn_test::OtherUserUnavailable();
  for (bool another_users : {false, true}) {
    if (another_users && !why_not.empty()) continue;
    SCOPED_TRACE(another_users ? "another user's file" : "a second name");
    fs::remove("err_log.txt");
    fs::remove("kept.txt");
    WriteFile("kept.txt", "not the program's\n");
    ASSERT_EQ(::link("kept.txt", "err_log.txt"), 0);
    if (another_users) {
      ASSERT_EQ(::chown("err_log.txt", zn_test::kOtherUid, zn_test::kOtherUid), 0);
    }
    zn::emu::CorruptCryptoResults(1);
    testing::internal::CaptureStderr();
    const SpaccRun r = Spacc({"aes_cbc", "64", "nozero_copy", "noefusekey"});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.rc, -1);
    EXPECT_THAT(err, HasSubstr("open err_log.txt error (err_log.txt: another user's file or a second name of a "
                               "file)\n"));
    EXPECT_EQ(ReadAll("kept.txt"), "not the program's\n");
  }
  if (!why_not.empty()) GTEST_SKIP() << "another user's file not tried: " << why_not;
}

TEST(SpaccCheckTest, EfuseKeyComesFromTheKeyStore) {
  // The engine encrypts with the die's efuse key (key group of the key
  // store), whatever the bytes sent; the reference uses the same key, so a
  // healthy engine passes with a zero key, a chosen one and the random key
  // the store is created with. (A reference with zero key bytes fails the
  // second store.)
  const std::string store = EmuPath(zn::emu::kKeyStorePath);
  const std::vector<std::vector<std::string>> runs = {
      {"sm4_cbc", "1048600", "nozero_copy", "efusekey"},  // chained pieces
      {"aes_ecb", "64", "nozero_copy", "efusekey"},
      {"des_cbc", "100", "nozero_copy", "efusekey"},
      {"aes_ctr", "33", "nozero_copy", "efusekey"},
  };
  const std::string stores[] = {std::string(zn::emu::kKeyGroups * zn::emu::kKeySlotBytes, '\0'),
                                std::string(zn::emu::kKeyGroups * zn::emu::kKeySlotBytes, '\x5a'), ""};
  for (const std::string& keys : stores) {
    if (keys.empty()) {
      fs::remove(store);  // created with random keys by its first user
    } else {
      WriteFile(store, keys);
    }
    for (const auto& args : runs) {
      const SpaccRun r = Spacc(args);
      EXPECT_EQ(r.rc, 0) << args[0] << " " << args[1] << "\n" << r.out;
      EXPECT_THAT(r.out, HasSubstr("decrypt compare pass.")) << args[0];
      EXPECT_THAT(r.out, Not(HasSubstr("fail"))) << args[0];
      ASSERT_FALSE(r.requests.empty()) << args[0];
      EXPECT_EQ(r.requests[0].key_len % 2, 1u) << args[0] << ": the odd length asks for the efuse key";
    }
  }
  EXPECT_FALSE(fs::exists("err_log.txt"));
}

// The reference is padded as the engine's requests are (to 16 bytes), for
// every family and for lengths on both sides of the 8-byte DES block.
TEST(SpaccCheckTest, PartialBlocksAgreeWithOpenssl) {
  const char* const modes[] = {"des_ecb", "des_cbc", "aes_ecb", "aes_cbc", "aes_xts", "sm4_ecb", "sm4_ofb"};
  const char* const lengths[] = {"1", "7", "8", "9", "15", "17", "100", "1048561"};
  for (const char* mode : modes) {
    for (const char* len : lengths) {
      if (std::string(mode) == "aes_xts" && std::string(len) == "1048561") continue;  // refused above one piece
      const SpaccRun r = Spacc({mode, len, "nozero_copy", "noefusekey"});
      EXPECT_EQ(r.rc, 0) << mode << " " << len << "\n" << r.out.substr(0, 600);
      EXPECT_THAT(r.out, HasSubstr("encrypt compare pass.")) << mode << " " << len;
      EXPECT_THAT(r.out, HasSubstr("decrypt compare pass.")) << mode << " " << len;
    }
  }
  // DES at 100 bytes: 112 bytes sent, as for every cipher.
  const SpaccRun r = Spacc({"des_ecb", "100", "nozero_copy", "noefusekey"});
  EXPECT_EQ(Lengths(r.requests, 1), std::vector<uint64_t>{112});
  EXPECT_FALSE(fs::exists("err_log.txt"));
}

TEST(SpaccCheckTest, ProgramExitStatus) {
  auto run = zn_test::RunProgram({Bin("spacc_check"), "aes_cbc", "16"});
  EXPECT_EQ(WEXITSTATUS(run.status), 255);
  run = zn_test::RunProgram({Bin("spacc_check"), "sha1", "20", "nozero_copy"});
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("digest compare pass."));
}

// Requests that parse but are wrong in meaning are refused by the emulated
// engine before anything is computed: nothing is left to read.
TEST(CryptoEngineTest, RefusesRequestsWrongInMeaning) {
  auto bind = [](int fd, const char* type, const char* name, socklen_t len = sizeof(sockaddr_alg)) {
    sockaddr_alg sa;
    std::memset(&sa, 0, sizeof sa);
    sa.salg_family = AF_ALG;
    std::strncpy(reinterpret_cast<char*>(sa.salg_type), type, sizeof sa.salg_type - 1);
    std::strncpy(reinterpret_cast<char*>(sa.salg_name), name, sizeof sa.salg_name - 1);
    return zn::emu::AlgBind(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  };
  const int unknown = zn::emu::AlgSocket();
  errno = 0;
  EXPECT_EQ(bind(unknown, "skcipher", "spacc-gcm-aes"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(bind(unknown, "skcipher", "spacc-cbc-aes", 40), -1) << "a short address";
  EXPECT_EQ(errno, EINVAL);
  zn::emu::AlgClose(unknown);

  const int tfm = zn::emu::AlgSocket();
  ASSERT_EQ(bind(tfm, "skcipher", "spacc-cbc-aes"), 0);
  errno = 0;
  EXPECT_EQ(zn::emu::AlgAccept(tfm), -1) << "a keyed cipher without a key";
  EXPECT_EQ(errno, ENOKEY);
  const unsigned char key[16] = {1};
  ASSERT_EQ(zn::emu::AlgSetKey(tfm, key, sizeof key), 0);
  const int op = zn::emu::AlgAccept(tfm);
  ASSERT_GE(op, 0);

  // One request: the operation and IV control messages as the engine check
  // builds them, with fields the test then spoils.
  struct Request {
    uint32_t op_value = ALG_OP_ENCRYPT;
    uint32_t iv_len = 16;
    int level = SOL_ALG;
    size_t data_len = 32;
  };
  unsigned char data[64] = {};
  auto send = [&](const Request& r) {
    alignas(cmsghdr) unsigned char control[64] = {};
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    iovec iov = {data, r.data_len};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = r.level;
    c->cmsg_type = ALG_SET_OP;
    c->cmsg_len = CMSG_LEN(4);
    std::memcpy(CMSG_DATA(c), &r.op_value, 4);
    c = CMSG_NXTHDR(&msg, c);
    c->cmsg_level = SOL_ALG;
    c->cmsg_type = ALG_SET_IV;
    c->cmsg_len = CMSG_LEN(4 + 16);
    std::memcpy(CMSG_DATA(c), &r.iv_len, 4);
    return zn::emu::AlgSendmsg(op, &msg, 0);
  };
  struct Case {
    const char* what;
    Request request;
  };
  Request iv_past_message, bad_op, other_level, partial_block;
  iv_past_message.iv_len = 64;
  bad_op.op_value = 7;
  other_level.level = SOL_SOCKET;
  partial_block.data_len = 20;
  const Case cases[] = {{"IV longer than its message", iv_past_message},
                        {"unknown operation", bad_op},
                        {"control message of another level", other_level},
                        {"CBC data that is not whole blocks", partial_block}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(send(c.request), -1) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
    unsigned char out[64];
    EXPECT_EQ(zn::emu::AlgRead(op, out, sizeof out), 0) << c.what << ": no result to read";
  }
  EXPECT_EQ(send(Request{}), 32) << "the same socket still serves a sound request";
  EXPECT_EQ(zn::emu::AlgWrite(op, data, 16), -1) << "a cipher socket takes no hash data";
  zn::emu::AlgClose(op);
  zn::emu::AlgClose(tfm);
  EXPECT_EQ(zn::emu::AlgClose(op), -1) << "closed once";
}

// ---- Crypto library round trips ------------------------------------------------

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(RoundTripCheckTest, LongChecks) {
  // -h prints the usage; without a label nothing runs: the usage and a
  // non-zero status.
  auto help = zn_test::RunProgram({Bin("aes_process_check"), "-h"});
  EXPECT_EQ(WEXITSTATUS(help.status), 0);
  // The usage line first, then what the label is.
  EXPECT_EQ(help.out.rfind(Bin("aes_process_check") + " anothernameofprocess \n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("anothernameofprocess  a label of your choice"), std::string::npos) << help.out;
  auto usage = zn_test::RunProgram({Bin("aes_process_check")});
  EXPECT_EQ(WEXITSTATUS(usage.status), 2);
  EXPECT_EQ(usage.out, Bin("aes_process_check") + " anothernameofprocess \n");

  auto run = zn_test::RunProgram({Bin("aes_process_check"), "A"});
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 200u) << run.out.substr(0, 400);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], i % 2 == 0 ? "A encrypt compare pass." : "A decrypt compare pass.");
  }

  run = zn_test::RunProgram({Bin("aes_thread_check")});
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  size_t t1 = 0, t2 = 0;
  for (const auto& line : Lines(run.out)) {
    EXPECT_THAT(line, HasSubstr("compare pass.")) << line;
    t1 += line.rfind("t1 ", 0) == 0;
    t2 += line.rfind("t2 ", 0) == 0;
  }
  EXPECT_EQ(t1, 200u);
  EXPECT_EQ(t2, 200u);
}

TEST(RoundTripCheckTest, OneShotChecks) {
  const std::vector<std::pair<const char*, const char*>> checks = {
      {"aes192_cbc_check", "This is a test for AES-192-CBC encryption"},
      {"aes256_cbc_check", "This is a test for AES-256-CBC encryption"},
      {"aes128_cbc_check", "This is a test for AES-128-CBC encryption"},
      {"sm4_cbc_check", "This is a test for SM4-128-CBC encryption"},
      {"aes192_efuse_check", "This is a test for AES-192-CBC encryption"},
      {"aes128_efuse_check", "This is a test for AES-128-CBC encryption"},
      {"aes256_efuse_check", "This is a test for AES-256-CBC encryption"},
  };
  std::vector<std::string> ciphertexts;
  for (const auto& [program, text] : checks) {
    // An argument is refused with one line, before the library is asked.
    const auto refused = zn_test::RunProgram({Bin(program), "ignored"});
    EXPECT_EQ(WEXITSTATUS(refused.status), 2) << program << refused.out;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, Bin(program) + ": unexpected argument \"ignored\" (it takes none; -h for help)\n");
    const auto run = zn_test::RunProgram({Bin(program)});
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << program << run.out;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << program << run.out;
    EXPECT_EQ(lines[0], std::string("Original: ") + text);
    ASSERT_EQ(lines[1].size(), std::string("Encrypted: ").size() + 82) << "41 bytes shown";
    EXPECT_EQ(lines[2], std::string("Decrypted: ") + text);
    ciphertexts.push_back(lines[1]);
  }
  // The efuse checks use the die's key groups, not the test key.
  EXPECT_NE(ciphertexts[4], ciphertexts[0]);
  EXPECT_NE(ciphertexts[6], ciphertexts[1]);
}

// A library that answers 0 but gives back wrong data (the test's stand-in,
// which corrupts every decryption) fails every check: the failures are
// printed and the exit status is non-zero.
TEST(RoundTripCheckTest, WrongDataFailsEveryCheck) {
  std::string path = ZN_CORRUPTING_ZNCRYPTO_DIR;
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old != nullptr && *old != '\0') path += ":" + std::string(old);
  const std::vector<std::pair<std::string, const char*>> env = {{"LD_LIBRARY_PATH", path.c_str()}};
  const std::string marks(22, '!');
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // lines the run prints
  };
  const Case cases[] = {
      {{Bin("aes_process_check"), "A"}, {"A encrypt compare pass.\n", "A decrypt compare fail!!!!!\n"}},
      {{Bin("aes_thread_check")},
       {"t1 encrypt compare pass.\n", "t1 decrypt compare fail" + marks + "\n", "t2 decrypt compare fail" + marks + "\n"}},
      {{Bin("aes192_cbc_check")}, {"decrypt compare fail" + marks + "\n"}},
      {{Bin("aes256_cbc_check")}, {"decrypt compare fail" + marks + "\n"}},
      {{Bin("aes128_cbc_check")}, {"compare fail begin at index:0\n", "decrypt compare fail" + marks + "\n"}},
      {{Bin("sm4_cbc_check")}, {"decrypt compare fail" + marks + "\n"}},
      {{Bin("aes192_efuse_check")}, {"decrypt compare fail" + marks + "\n"}},
      {{Bin("aes128_efuse_check")}, {"decrypt compare fail" + marks + "\n"}},
      {{Bin("aes256_efuse_check")}, {"decrypt compare fail" + marks + "\n"}},
  };
  for (const Case& c : cases) {
    const auto run = zn_test::RunProgram(c.args, env);
    EXPECT_TRUE(WIFEXITED(run.status)) << c.args[0];
    EXPECT_EQ(WEXITSTATUS(run.status), 255) << c.args[0] << "\n" << run.out.substr(0, 400) << run.err;
    for (const std::string& line : c.lines) EXPECT_THAT(run.out, HasSubstr(line)) << c.args[0];
    EXPECT_THAT(run.out, Not(HasSubstr("decrypt compare pass."))) << c.args[0];
  }
}

// ---- File tools ------------------------------------------------------------------

constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kIvHex[] = "f0e0d0c0b0a090807060504030201000";

class FileToolTest : public testing::Test {
 protected:
  void SetUp() override {
    settings_ = EmuPath("/opt/zn/etc/zncrypto_file.key");
    WriteFile(settings_, std::string(kKeyHex) + "\n" + kIvHex + "\n");
  }
  zn_test::ChildResult Run(const char* tool, std::vector<std::string> args, mode_t mask = 022) {
    args.insert(args.begin(), Bin(tool));
    return zn_test::RunProgram(args, {}, mask);
  }
  std::string settings_;
};

// AES-128-CBC of whole blocks with the settings' key and IV, by OpenSSL.
std::string OpensslAesCbc(const std::string& plain) {
  unsigned char key[16], iv[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<unsigned char>(std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
    iv[i] = static_cast<unsigned char>(std::stoi(std::string(kIvHex + 2 * i, 2), nullptr, 16));
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST_F(FileToolTest, RoundTripsAndLengths) {
  const std::string data = "seventeen bytes!!";
  ASSERT_EQ(data.size(), 17u);
  WriteFile("in.bin", data);
  for (const auto& [enc, dec] : {std::pair{"aes128_file_encrypt", "aes128_file_decrypt"},
                                 std::pair{"sm4_file_encrypt", "sm4_file_decrypt"}}) {
    auto run = Run(enc, {"in.bin", "enc.bin"});
    ASSERT_EQ(WEXITSTATUS(run.status), 0) << enc << run.out;
    const std::string cipher = ReadAll("enc.bin");
    EXPECT_EQ(cipher.size(), 32u) << enc;
    run = Run(dec, {"enc.bin", "dec.bin"});
    ASSERT_EQ(WEXITSTATUS(run.status), 0) << dec << run.out;
    const std::string plain = ReadAll("dec.bin");
    ASSERT_EQ(plain.size(), 32u) << "decryption keeps the padding block";
    EXPECT_EQ(plain.substr(0, 17), data);
  }
  // The library's zero padding of the last block, then plain CBC.
  Run("aes128_file_encrypt", {"in.bin", "enc.bin"});
  EXPECT_EQ(ReadAll("enc.bin"), OpensslAesCbc(data + std::string(15, '\0')));

  WriteFile("empty.bin", "");
  auto run = Run("aes128_file_encrypt", {"empty.bin", "empty.enc"});
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_TRUE(fs::exists("empty.enc"));
  EXPECT_EQ(fs::file_size("empty.enc"), 0u);
  run = Run("sm4_file_decrypt", {"empty.enc", "empty.dec"});
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(fs::file_size("empty.dec"), 0u);

  // One path for input and output.
  WriteFile("same.bin", data);
  ASSERT_EQ(WEXITSTATUS(Run("sm4_file_encrypt", {"same.bin", "same.bin"}).status), 0);
  ASSERT_EQ(WEXITSTATUS(Run("sm4_file_decrypt", {"same.bin", "same.bin"}).status), 0);
  EXPECT_EQ(ReadAll("same.bin").substr(0, 17), data);
}

TEST_F(FileToolTest, RefusalsLeaveNoOutput) {
  WriteFile("in.bin", std::string(100, 'x'));
  WriteFile("keep.bin", "keep");
  fs::create_directory("folder");
  fs::create_directory("two\nlines");
  ASSERT_EQ(mkfifo("in.fifo", 0600), 0);
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    const char* line;
  };
  // Another count of arguments: the line, then the usage.
  const std::string aes_encrypt_usage =
      "argc invalid.\nUsage: " + Bin("aes128_file_encrypt") +
      " INPUT OUTPUT\nEncrypts the file INPUT into OUTPUT with AES-128-CBC (key and IV: "
      "/opt/zn/etc/zncrypto_file.key).\n";
  const std::string sm4_decrypt_usage =
      "argc invalid.\nUsage: " + Bin("sm4_file_decrypt") +
      " INPUT OUTPUT\nDecrypts the file INPUT into OUTPUT with SM4-CBC (key and IV: /opt/zn/etc/zncrypto_file.key).\n";
  const Case cases[] = {
      {"aes128_file_encrypt", {"in.bin"}, aes_encrypt_usage.c_str()},
      {"sm4_file_decrypt", {"in.bin", "a", "b"}, sm4_decrypt_usage.c_str()},
      {"aes128_file_encrypt", {}, aes_encrypt_usage.c_str()},
      {"aes128_file_decrypt", {"in.bin", "keep.bin"}, "decrypt file must be block aligned.\n"},
      {"sm4_file_decrypt", {"in.bin", "new.bin"}, "decrypt file must be block aligned.\n"},
      {"aes128_file_encrypt", {"missing.bin", "new.bin"}, "open input file err. (No such file or directory)\n"},
      {"aes128_file_encrypt", {"in.bin", "no/such/folder/out.bin"},
       "open output file err. (No such file or directory)\n"},
      // A device has no end to read to (its size would give an empty
      // "encrypted" file); a folder has no data.
      {"aes128_file_encrypt", {"/dev/zero", "new.bin"}, "input file /dev/zero is not a regular file.\n"},
      {"aes128_file_decrypt", {"/dev/zero", "new.bin"}, "input file /dev/zero is not a regular file.\n"},
      {"aes128_file_encrypt", {"folder", "new.bin"}, "input file folder is a directory, not a regular file.\n"},
      // The name on one line, its control characters escaped.
      {"aes128_file_encrypt", {"two\nlines", "new.bin"},
       "input file two\\nlines is a directory, not a regular file.\n"},
      // A FIFO with no writer is refused at once, not waited on.
      {"sm4_file_encrypt", {"in.fifo", "new.bin"}, "input file in.fifo is not a regular file.\n"},
      // The output's place holds a folder: the result cannot be put there.
      {"aes128_file_encrypt", {"in.bin", "folder"}, "open output file err. (Is a directory)\n"},
  };
  for (const Case& c : cases) {
    const auto run = Run(c.tool, c.args);
    EXPECT_EQ(WEXITSTATUS(run.status), 255) << c.tool;
    EXPECT_EQ(run.out, c.line) << c.tool;
  }
  EXPECT_EQ(ReadAll("keep.bin"), "keep") << "a refused run leaves an existing output as it was";
  EXPECT_FALSE(fs::exists("new.bin"));
  EXPECT_TRUE(fs::is_directory("folder"));
  EXPECT_TRUE(fs::is_empty("folder"));
  // The temporary files are hidden files beside the output.
  for (const auto& entry : fs::directory_iterator(".")) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "temporary left behind: " << entry.path();
  }
}

// A file whose reported size is not its length (a /proc file says 0) is read
// to its end.
TEST_F(FileToolTest, InputIsReadToItsEnd) {
  auto run = Run("sm4_file_encrypt", {"/proc/self/status", "enc.bin"});
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.out;
  const std::string cipher = ReadAll("enc.bin");
  EXPECT_GT(cipher.size(), 0u);
  EXPECT_EQ(cipher.size() % 16, 0u);
  run = Run("sm4_file_decrypt", {"enc.bin", "dec.bin"});
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.out;
  EXPECT_EQ(ReadAll("dec.bin").rfind("Name:", 0), 0u) << "the status text came through";
  // Far longer than the first read's room (a page): the buffer grows.
  run = Run("aes128_file_encrypt", {"/proc/self/smaps", "smaps.enc"});
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.out;
  EXPECT_GT(fs::file_size("smaps.enc"), 4u * 4096);
}

// Outputs are private files put in place by a rename: a link planted at the
// output path is replaced, and its target is neither written nor re-moded.
TEST_F(FileToolTest, LinkAtTheOutputIsReplacedNotFollowed) {
  WriteFile("in.bin", "seventeen bytes!!");
  for (const char* tool : {"aes128_file_encrypt", "sm4_file_decrypt"}) {
    WriteFile("precious.txt", "precious", 0644);
    fs::remove("out.bin");
    fs::create_symlink(fs::absolute("precious.txt"), "out.bin");
    const std::string input = std::string(tool).find("decrypt") != std::string::npos ? "enc.bin" : "in.bin";
    if (input == "enc.bin") WriteFile("enc.bin", std::string(32, 'e'));
    const auto run = Run(tool, {input, "out.bin"}, 0);
    ASSERT_EQ(WEXITSTATUS(run.status), 0) << tool << run.out;
    EXPECT_EQ(ReadAll("precious.txt"), "precious") << tool;
    EXPECT_EQ(fs::status("precious.txt").permissions(), static_cast<fs::perms>(0644)) << tool;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("out.bin"))) << tool;
    EXPECT_EQ(fs::file_size("out.bin"), 32u) << tool;
    // Created private, whatever the creation mask allows.
    EXPECT_EQ(fs::status("out.bin").permissions(), static_cast<fs::perms>(0600)) << tool;
  }
}

TEST_F(FileToolTest, KeySettingsMustBePrivateAndWellFormed) {
  WriteFile("in.bin", "data");
  const std::string good = std::string(kKeyHex) + "\n" + kIvHex + "\n";
  struct Case {
    std::string text;
    mode_t mode;
  };
  const Case cases[] = {
      {good, 0644},                                   // readable by others
      {good, 0640},                                   // readable by the group
      {std::string(kKeyHex) + "\n", 0600},            // no IV
      {std::string(kKeyHex) + "0\n" + kIvHex, 0600},  // 33 digits
      {std::string(kKeyHex).replace(0, 1, "g") + "\n" + kIvHex, 0600},
  };
  for (const Case& c : cases) {
    WriteFile(settings_, c.text, c.mode);
    const auto run = Run("aes128_file_encrypt", {"in.bin", "out.bin"});
    EXPECT_EQ(WEXITSTATUS(run.status), 255) << c.text;
    EXPECT_EQ(run.out, "file crypto key settings missing or invalid.\n");
    EXPECT_FALSE(fs::exists("out.bin"));
  }
  fs::remove(settings_);
  EXPECT_EQ(Run("aes128_file_encrypt", {"in.bin", "out.bin"}).out, "file crypto key settings missing or invalid.\n");
  // A symbolic link is not followed.
  WriteFile("real.key", good);
  fs::create_symlink(fs::absolute("real.key"), settings_);
  EXPECT_EQ(Run("aes128_file_encrypt", {"in.bin", "out.bin"}).out, "file crypto key settings missing or invalid.\n");
  // Windows line ends and no final line end are accepted.
  fs::remove(settings_);
  WriteFile(settings_, std::string(kKeyHex) + "\r\n" + kIvHex);
  EXPECT_EQ(WEXITSTATUS(Run("aes128_file_encrypt", {"in.bin", "out.bin"}).status), 0);
}

// ---- Model-file tools ------------------------------------------------------------

TEST(ZnoToolTest, ArgumentsAndPaths) {
  WriteFile("iv.bin", "0123456789abcdef");
  WriteFile("iv8.bin", "12345678");
  WriteFile("empty.iv", "");
  fs::create_directory("ivdir");
  WriteFile("iv\n8.bin", "12345678");
  HeldFifo fifo("iv.fifo", "0123456789abcdef");
  ASSERT_TRUE(fifo.ok());
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"zno_encrypt_tool", {"a", "b"}, "usage: " + Bin("zno_encrypt_tool") +
                                           " input_zno_file iv_data_file encrypt_output_zno_name\n"},
      {"zno_decrypt_tool", {"a"}, "usage: " + Bin("zno_decrypt_tool") +
                                      " input_zno_file iv_data_file decrypt_output_zno_name\n"},
      {"zno_encrypt_tool", {"missing.zno", "missing.iv", "o.zno"}, "iv file path not exist! \n"},
      {"zno_encrypt_tool", {"missing.zno", "iv.bin", "o.zno"}, "encrypt_input path not exist! \n"},
      {"zno_decrypt_tool", {"missing.zno", "iv.bin", "o.zno"}, "encrypt_input path not exist! \n"},
      {"zno_encrypt_tool", {"iv.bin", "iv.bin", "o.zno"}, "Zno encrypt process failed!\n"},
      {"zno_decrypt_tool", {"iv.bin", "iv.bin", "o.zno"}, "Zno decrypt process failed!\n"},
      // An IV file that is short or cannot be read is refused, never padded
      // out with zero bytes.
      {"zno_encrypt_tool", {"iv.bin", "iv8.bin", "o.zno"}, "iv file :iv8.bin holds 8 bytes, the iv needs 16!\n"},
      {"zno_decrypt_tool", {"iv.bin", "iv8.bin", "o.zno"}, "iv file :iv8.bin holds 8 bytes, the iv needs 16!\n"},
      {"zno_encrypt_tool", {"iv.bin", "empty.iv", "o.zno"}, "iv file :empty.iv holds 0 bytes, the iv needs 16!\n"},
      // The name on one line, its control characters escaped.
      {"zno_encrypt_tool", {"iv.bin", "iv\n8.bin", "o.zno"}, "iv file :iv\\n8.bin holds 8 bytes, the iv needs 16!\n"},
      {"zno_encrypt_tool", {"iv.bin", "ivdir", "o.zno"}, "iv file :ivdir open failed! (Is a directory)\n"},
      {"zno_decrypt_tool", {"iv.bin", "ivdir", "o.zno"}, "iv file :ivdir open failed! (Is a directory)\n"},
      // Only a regular file is an IV file: a FIFO is refused before it is
      // read (one with no writer would hold the program for ever), and so is
      // a device (read as given, not from the emulated die's folder).
      {"zno_encrypt_tool", {"iv.bin", "iv.fifo", "o.zno"}, "iv file :iv.fifo open failed! (not a regular file)\n"},
      {"zno_decrypt_tool", {"iv.bin", "iv.fifo", "o.zno"}, "iv file :iv.fifo open failed! (not a regular file)\n"},
      {"zno_encrypt_tool", {"iv.bin", "/dev/zero", "o.zno"},
       "iv file :/dev/zero open failed! (not a regular file)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), Bin(c.tool));
    const auto run = zn_test::RunProgram(args);
    EXPECT_EQ(WEXITSTATUS(run.status), 255) << c.tool;
    EXPECT_EQ(run.out, c.out) << c.tool;
  }
  EXPECT_FALSE(fs::exists("o.zno"));
  EXPECT_EQ(fifo.Left(), "0123456789abcdef") << "the FIFO was read";
}

// The IV file is the user's own: a path under /dev is read as given, never
// from the emulated die's folder (which holds another IV at that place).
TEST(ZnoToolTest, IvFileIsReadAsGiven) {
  if (!fs::is_directory("/dev/shm") || access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm";
  const std::string model = std::string(ZN_EXAMPLES_DIR) + "/add.zno";
  const std::string iv = "/dev/shm/zn-crypt-test-iv." + std::to_string(getpid());
  WriteFile(iv, "the user's IV 16");
  WriteFile(EmuPath(iv), "the die's own IV");
  WriteFile("copy.iv", "the user's IV 16");
  // The container is named after its file: the two outputs share a name.
  fs::create_directory("given");
  fs::create_directory("copy");
  const auto encrypted = zn_test::RunProgram({Bin("zno_encrypt_tool"), model, iv, "enc.zno"});
  const auto decrypted = zn_test::RunProgram({Bin("zno_decrypt_tool"), "enc.zno", iv, "given/dec.zno"});
  const auto by_copy = zn_test::RunProgram({Bin("zno_decrypt_tool"), "enc.zno", "copy.iv", "copy/dec.zno"});
  fs::remove(iv);
  ASSERT_EQ(WEXITSTATUS(encrypted.status), 0) << encrypted.out << encrypted.err;
  EXPECT_EQ(WEXITSTATUS(decrypted.status), 0) << decrypted.out << decrypted.err;
  EXPECT_EQ(WEXITSTATUS(by_copy.status), 0) << "encrypted with the user's IV\n" << by_copy.out << by_copy.err;
  EXPECT_EQ(ReadAll("given/dec.zno"), ReadAll("copy/dec.zno"));
}

TEST(ZnoToolTest, EncryptedSampleDecryptsToAModelThatRuns) {
  const std::string model = std::string(ZN_EXAMPLES_DIR) + "/add.zno";
  WriteFile("iv.bin", "abcdefgh12345678tail not read");
  WriteFile("other.iv", "abcdefgh12345679");
  auto run = zn_test::RunProgram({Bin("zno_encrypt_tool"), model, "iv.bin", "enc.zno"});
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.out << run.err;
  EXPECT_NE(ReadAll("enc.zno"), ReadAll(model));
  // The container is named after the output, as the writer names it.
  EXPECT_THAT(ReadAll("enc.zno"), HasSubstr("enc/.data/version"));
  run = zn_test::RunProgram({Bin("zno_decrypt_tool"), "enc.zno", "other.iv", "dec.zno"});
  EXPECT_EQ(WEXITSTATUS(run.status), 255) << "another IV";
  EXPECT_FALSE(fs::exists("dec.zno"));
  // Only the first 16 bytes are the IV.
  WriteFile("iv16.bin", "abcdefgh12345678");
  run = zn_test::RunProgram({Bin("zno_decrypt_tool"), "enc.zno", "iv16.bin", "dec.zno"});
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.out << run.err;
  run = zn_test::RunProgram(
      {Bin("zno_executor"), "-m", "perf", "-r", "dec.zno", "-d", "0", "-s", "1", "-u", "1", "-p", "1"});
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out << run.err;
}

// Both tools write their output privately beside it and rename it into
// place: a link planted at the output path is replaced, its target neither
// written nor re-moded, and a refused run leaves nothing behind.
TEST(ZnoToolTest, LinkAtTheOutputIsReplacedNotFollowed) {
  const std::string model = std::string(ZN_EXAMPLES_DIR) + "/add.zno";
  WriteFile("iv.bin", "abcdefgh12345678");
  struct Case {
    const char* tool;
    std::string input;
    const char* output;
  };
  const Case cases[] = {{"zno_encrypt_tool", model, "enc.zno"}, {"zno_decrypt_tool", "enc.zno", "dec.zno"}};
  for (const Case& c : cases) {
    WriteFile("precious.txt", "precious", 0644);
    fs::create_symlink(fs::absolute("precious.txt"), c.output);
    const auto run = zn_test::RunProgram({Bin(c.tool), c.input, "iv.bin", c.output}, {}, 0);
    ASSERT_EQ(WEXITSTATUS(run.status), 0) << c.tool << run.out << run.err;
    EXPECT_EQ(ReadAll("precious.txt"), "precious") << c.tool;
    EXPECT_EQ(fs::status("precious.txt").permissions(), static_cast<fs::perms>(0644)) << c.tool;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.output))) << c.tool;
    EXPECT_EQ(fs::status(c.output).permissions(), static_cast<fs::perms>(0600)) << c.tool;
  }
  // A plain model given to the decryption tool is refused: an existing
  // output stays as it was and no temporary file is left.
  WriteFile("keep.zno", "keep");
  const auto run = zn_test::RunProgram({Bin("zno_decrypt_tool"), model, "iv.bin", "keep.zno"});
  EXPECT_EQ(WEXITSTATUS(run.status), 255);
  EXPECT_EQ(ReadAll("keep.zno"), "keep");
  for (const auto& entry : fs::directory_iterator(".")) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "temporary left behind: " << entry.path();
  }
}

// The runtime API itself refuses an IV file it cannot take 16 bytes from.
TEST(ZnoToolTest, DecryptRefusesAShortIvFile) {
  const std::string model = std::string(ZN_EXAMPLES_DIR) + "/add.zno";
  const unsigned char zero_iv[16] = {};
  ASSERT_EQ(hx_rt::ZnoEncrypt(model, zero_iv, "enc.zno"), HX_SUCCESS);
  WriteFile("zero.iv", std::string(16, '\0'));
  WriteFile("empty.iv", "");
  fs::create_directory("ivdir");
  HeldFifo fifo("zero.fifo", std::string(16, '\0'));
  ASSERT_TRUE(fifo.ok());
  EXPECT_EQ(hx_rt::ZnoDecrypt("enc.zno", "empty.iv", "dec.zno"), HX_ZNO_DECRYPT_ERROR) << "not a zero IV";
  EXPECT_EQ(hx_rt::ZnoDecrypt("enc.zno", "ivdir", "dec.zno"), HX_ZNO_DECRYPT_ERROR);
  EXPECT_EQ(hx_rt::ZnoDecrypt("enc.zno", "zero.fifo", "dec.zno"), HX_ZNO_DECRYPT_ERROR) << "not a regular file";
  EXPECT_FALSE(fs::exists("dec.zno"));
  EXPECT_EQ(hx_rt::ZnoDecrypt("enc.zno", "zero.iv", "dec.zno"), HX_SUCCESS);
}

// ---- Killed before the commit ------------------------------------------------------

// True when process pid has a descriptor open for writing on a regular file
// in folder (named there or unnamed) that already holds bytes.
bool WritesInto(pid_t pid, const std::string& folder) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind(folder + "/", 0) != 0) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
    std::string key;
    unsigned long flags = 0;
    while (info >> key && key != "flags:") {
    }
    if (!(info >> std::oct >> flags) || (flags & O_ACCMODE) == O_RDONLY) continue;
    struct stat st;
    if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
  }
  return false;
}

// A program under test run with stop_at_commit preloaded: it stops at each
// step of putting a file in place, and the test continues or kills it there.
class SteppedProgram {
 public:
  explicit SteppedProgram(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    }
    env.push_back(std::string("LD_PRELOAD=") + ZN_STOP_AT_COMMIT);
    // A preloaded library comes before the sanitizer's runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=verify_asan_link_order=0:") + (asan ? asan : ""));
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int log = open("kill.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(log);
  }
  ~SteppedProgram() { Kill(); }
  SteppedProgram(const SteppedProgram&) = delete;
  SteppedProgram& operator=(const SteppedProgram&) = delete;

  // True when the program stopped at its next step; false once it ended
  // (status() says how).
  bool NextStop() {
    if (pid_ <= 0) return false;
    if (stopped_) kill(pid_, SIGCONT);
    stopped_ = false;
    if (waitpid(pid_, &status_, WUNTRACED) != pid_) {
      pid_ = -1;
      return false;
    }
    if (WIFSTOPPED(status_)) return stopped_ = true;
    pid_ = -1;
    return false;
  }
  // True when SIGKILL ended it (wherever it was).
  bool Kill() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    const bool reaped = waitpid(pid_, &status_, 0) == pid_;
    pid_ = -1;
    return reaped && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
  }
  pid_t pid() const { return pid_; }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool stopped_ = false;
};

// Runs a program stopped at each step of a commit and kills it with SIGKILL
// at the first stop where it has bytes written into folder, i.e. between its
// last write and its commit. True when it was killed there.
bool KillBeforeCommit(const std::vector<std::string>& args, const std::string& folder, std::string* why) {
  SteppedProgram run(args);
  if (run.pid() <= 0) {
    *why = "not started";
    return false;
  }
  while (run.NextStop()) {
    if (WritesInto(run.pid(), folder)) return run.Kill();
  }
  *why = "ended without stopping between its writes and its commit, status " + std::to_string(run.status()) + ": " +
         ReadAll("kill.log");
  return false;
}

// The folder "kill" with the inputs of every tool: in.bin (1000 bytes),
// aligned.bin (1024), iv.bin, model.zno (a sample) and enc.zno (it
// encrypted). Sorted names.
std::vector<std::string> MakeKillFolder() {
  fs::remove_all("kill");
  fs::create_directory("kill");
  WriteFile("kill/in.bin", std::string(1000, 'p'));
  WriteFile("kill/aligned.bin", std::string(1024, 'c'));
  WriteFile("kill/iv.bin", "abcdefgh12345678");
  fs::copy_file(std::string(ZN_EXAMPLES_DIR) + "/add.zno", "kill/model.zno");
  const auto run = zn_test::RunProgram({Bin("zno_encrypt_tool"), "kill/model.zno", "kill/iv.bin", "kill/enc.zno"});
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out << run.err;
  return {"aligned.bin", "enc.zno", "in.bin", "iv.bin", "model.zno"};
}

// The names in folder other than those in known, sorted.
std::vector<std::string> NamesBesides(const std::string& folder, const std::vector<std::string>& known) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A program killed after writing its output and before committing it leaves
// nothing at all beside its inputs: no output and no temporary file.
TEST_F(FileToolTest, KilledBeforeTheCommitLeavesNothing) {
  const std::vector<std::string> inputs = MakeKillFolder();
  const std::vector<std::vector<std::string>> cases = {
      {"aes128_file_encrypt", "kill/in.bin", "kill/out.bin"},
      {"aes128_file_decrypt", "kill/aligned.bin", "kill/out.bin"},
      {"sm4_file_encrypt", "kill/in.bin", "kill/out.bin"},
      {"sm4_file_decrypt", "kill/aligned.bin", "kill/out.bin"},
      {"zno_encrypt_tool", "kill/model.zno", "kill/iv.bin", "kill/out.zno"},
      // The decrypted model is the one secret a left file would give away.
      {"zno_decrypt_tool", "kill/enc.zno", "kill/iv.bin", "kill/out.zno"},
  };
  const std::string folder = fs::canonical("kill").string();
  for (std::vector<std::string> args : cases) {
    const std::string tool = args[0];
    args[0] = Bin(tool.c_str());
    std::string why;
    EXPECT_TRUE(KillBeforeCommit(args, folder, &why)) << tool << ": " << why;
    EXPECT_EQ(NamesBesides("kill", inputs), std::vector<std::string>{}) << tool;
  }
}

// One tool's run in the kill tests: its arguments with the output last.
struct KillCase {
  const char* tool;
  std::vector<std::string> inputs;  // in "kill"
  std::string output;               // its name in "kill"

  std::vector<std::string> Args(const std::string& folder) const {
    std::vector<std::string> args = {Bin(tool)};
    for (const auto& in : inputs) args.push_back("kill/" + in);
    args.push_back(folder + "/" + output);
    return args;
  }
  // The whole output, from a run left alone in another folder (a model
  // file's container is named after its file, so the name is the same).
  std::string Whole() const {
    fs::create_directory("whole");
    const auto run = zn_test::RunProgram(Args("whole"));
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << tool << run.out << run.err;
    return ReadAll("whole/" + output);
  }
};

const KillCase kKillCases[] = {
    {"aes128_file_encrypt", {"in.bin"}, "out.bin"},
    {"sm4_file_decrypt", {"aligned.bin"}, "out.bin"},
    {"zno_encrypt_tool", {"model.zno", "iv.bin"}, "out.zno"},
    {"zno_decrypt_tool", {"enc.zno", "iv.bin"}, "out.zno"},
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A program killed at any step of putting its output in place: where no
// output existed, it leaves none or the whole one and never a hidden file
// (the unnamed file is linked straight to its name). Where one existed, it
// leaves the old output or the whole new one, and at most one hidden whole
// copy of the new one (".NAME.XXXXXX", mode 0600) beside it: a kill between
// that copy's link and its rename over the output.
TEST_F(FileToolTest, KilledAtEveryStepOfTheCommit) {
  const std::vector<std::string> inputs = MakeKillFolder();
  constexpr int kMostStops = 64;
  for (const KillCase& c : kKillCases) {
    const std::string whole = c.Whole();
    ASSERT_FALSE(whole.empty()) << c.tool;
    const std::string out = "kill/" + c.output;
    for (const bool existed : {false, true}) {
      const std::string label = std::string(c.tool) + (existed ? " over an output" : " with no output");
      bool ended = false;
      int stops = 0;
      for (; stops < kMostStops && !ended; ++stops) {
        for (const std::string& name : NamesBesides("kill", inputs)) fs::remove("kill/" + name);
        if (existed) WriteFile(out, "the old output");
        // Stopped `stops` times, then killed at the next stop.
        SteppedProgram run(c.Args("kill"));
        for (int i = 0; i <= stops && !ended; ++i) ended = !run.NextStop();
        if (ended) {
          EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << label << ReadAll("kill.log");
        } else {
          EXPECT_TRUE(run.Kill()) << label;
        }
        const std::string at = label + ", killed at stop " + std::to_string(stops);
        std::vector<std::string> hidden;
        for (const std::string& name : NamesBesides("kill", inputs)) {
          if (name[0] == '.') {
            hidden.push_back(name);
          } else {
            EXPECT_EQ(name, c.output) << at;
          }
        }
        if (!existed) {
          EXPECT_EQ(hidden, std::vector<std::string>{}) << at;
          if (fs::exists(out)) {
            EXPECT_EQ(ReadAll(out), whole) << at;
          }
        } else {
          const std::string now = ReadAll(out);
          EXPECT_TRUE(now == "the old output" || now == whole) << at;
          ASSERT_LE(hidden.size(), 1u) << at;
          for (const std::string& name : hidden) {
            EXPECT_EQ(name.rfind("." + c.output + ".", 0), 0u) << at << ": " << name;
            EXPECT_EQ(ReadAll("kill/" + name), whole) << at;
            EXPECT_EQ(ModeOf("kill/" + name) & 07777, 0600u) << at;
          }
        }
        if (ended) {
          EXPECT_EQ(ReadAll(out), whole) << at;
        }
      }
      EXPECT_TRUE(ended) << label;
      // Its flush and its link (before and after) at least.
      EXPECT_GE(stops, 3) << label;
    }
  }
}

// Killed at random moments of its run, a program whose output did not exist
// leaves none or the whole one, and never a hidden file.
TEST_F(FileToolTest, KilledAtRandomMomentsLeavesNoHiddenFile) {
  const std::vector<std::string> inputs = MakeKillFolder();
  constexpr int kKills = 64;
  std::mt19937 random(20261219);
  for (const KillCase& c : kKillCases) {
    const std::string whole = c.Whole();
    const std::string out = "kill/" + c.output;
    // The moments to kill at: within one run left alone, timed here, and a
    // little after it.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(WEXITSTATUS(zn_test::RunProgram(c.Args("kill")).status), 0) << c.tool;
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
    std::uniform_int_distribution<int64_t> moment(0, span.count() * 5 / 4);
    int left_whole = 0;
    for (int i = 0; i < kKills; ++i) {
      for (const std::string& name : NamesBesides("kill", inputs)) fs::remove("kill/" + name);
      const pid_t pid = zn_test::SpawnProgram(c.Args("kill"), "random.log");
      ASSERT_GT(pid, 0);
      const int64_t at_us = moment(random);
      std::this_thread::sleep_for(std::chrono::microseconds(at_us));
      kill(pid, SIGKILL);
      zn_test::WaitExit(pid);
      const std::string at = std::string(c.tool) + " killed after " + std::to_string(at_us) + " us";
      const std::vector<std::string> left = NamesBesides("kill", inputs);
      EXPECT_TRUE(left.empty() || left == std::vector<std::string>{c.output}) << at << ": " << testing::PrintToString(left);
      if (fs::exists(out)) {
        EXPECT_EQ(ReadAll(out), whole) << at;
        ++left_whole;
      }
    }
    // Said, not asserted: where the kills fell depends on the machine.
    std::printf("%s: %d of %d kills came after the output was in place\n", c.tool, left_whole, kKills);
  }
}

// ---- Model input that is not a regular file ---------------------------------------

// The exit status of pid, waiting at most limit; -1 when it still ran then
// (it is killed).
int WaitWithin(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Both tools refuse a model input that is not a regular file, at once: a
// FIFO with no writer would hold the open for ever, one with a writer the
// reads, and a device has no end.
TEST(ZnoToolTest, ModelInputMustBeARegularFile) {
  WriteFile("iv.bin", "abcdefgh12345678");
  fs::create_directory("models");
  ASSERT_EQ(mkfifo("lone.fifo", 0600), 0);
  const std::string head = ReadAll(std::string(ZN_EXAMPLES_DIR) + "/add.zno").substr(0, 1024);
  HeldFifo held("held.fifo", head);
  ASSERT_TRUE(held.ok());
  struct Case {
    const char* input;
    const char* why;
  };
  const Case cases[] = {{"lone.fifo", "not a regular file"},
                        {"held.fifo", "not a regular file"},
                        {"/dev/zero", "not a regular file"},
                        {"models", "Is a directory"}};
  for (const auto& [tool, failed] : {std::pair{"zno_encrypt_tool", "Zno encrypt process failed!\n"},
                                     std::pair{"zno_decrypt_tool", "Zno decrypt process failed!\n"}}) {
    for (const Case& c : cases) {
      fs::remove("tool.log");
      const pid_t pid = zn_test::SpawnProgram({Bin(tool), c.input, "iv.bin", "o.zno"}, "tool.log");
      ASSERT_GT(pid, 0);
      EXPECT_EQ(WaitWithin(pid, std::chrono::seconds(20)), 255) << tool << " " << c.input << " (-1: still waiting)";
      const std::string log = ReadAll("tool.log");
      EXPECT_THAT(log, HasSubstr(failed)) << tool << " " << c.input;
      EXPECT_THAT(log, HasSubstr(std::string(c.input) + " cannot be read: " + c.why)) << tool;
    }
  }
  EXPECT_FALSE(fs::exists("o.zno"));
  EXPECT_EQ(held.Left(), head) << "the FIFO was read";
}

}  // namespace
