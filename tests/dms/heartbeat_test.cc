// The heartbeat service on loopback with the test heartbeat client: client
// registration, reply pacing, the program list, device memory on the emulated
// host board (its request log and open descriptors), the release at the end of
// a stream, the error texts of the memory calls, memory calls of a second
// process that knows a client's uuid (also from that client's own address and
// port) or whose client was killed, the program-name bound, the stream cap,
// shut-down, and streams, memory calls and program lists at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "rpc_listener/connection_listener.h"
#include "dms/heartbeat_server.h"
#include "dms_test_util.h"
#include "emulator/emu.h"
#include "pcie_requests.h"
#include "znpcie.h"
#include "zn_test/call_flood.h"
#include "zn_test/child_process.h"
#include "zn_test/heartbeat_client.h"
#include "zn_test/log_file.h"
#include "zn_test/loopback.h"
#include "zn_test/peer_client.h"

namespace {

using namespace std::chrono_literals;
using namespace runtime::dms;
using zn_test::HeartbeatClient;

constexpr const char* kBoardNode = "/dev/Q710x0";
constexpr int kAI = static_cast<int>(Zone::AI);
constexpr int kCODEC = static_cast<int>(Zone::CODEC);

// Device 0: chip 0 of board 0 with all three zones; device 1: chip 1 of board
// 0 with an AI zone only; device 2 on board 7, which does not exist.
std::vector<VeskInfo> Devices() {
  VeskInfo d0;
  d0.dev_id = 0;
  d0.chip_index = 0;
  d0.board_index = 0;
  d0.zone_list = {{Zone::SCPD, "SP0"}, {Zone::AI, "AI1"}, {Zone::CODEC, "CODEC0"}};
  VeskInfo d1;
  d1.dev_id = 1;
  d1.chip_index = 1;
  d1.board_index = 0;
  d1.engine_id = 1;
  d1.zone_list = {{Zone::AI, "AI2"}};
  VeskInfo d2;
  d2.dev_id = 2;
  d2.board_index = 7;
  d2.zone_list = {{Zone::AI, "AI1"}};
  return {d0, d1, d2};
}

// Descriptors of this process open on board 0's node.
int OpenBoardDescriptors() { return dms_test::OpenNodeDescriptors("self", kBoardNode); }

// The addresses of the host-side frees (request 2319) this process sent to
// board 0, oldest first.
std::vector<uint64_t> FreedAddresses() {
  std::vector<uint64_t> out;
  for (const auto& r : zn::emu::RequestLog(kBoardNode)) {
    if (r.request != ZN_PCIE_REQ_HOST_FREE || r.sent.size() != sizeof(znmem_host_request)) continue;
    znmem_host_request rec;
    std::memcpy(&rec, r.sent.data(), sizeof rec);
    out.push_back(rec.addr);
  }
  return out;
}

bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The service on 127.0.0.1 (and on ::1 when asked and the machine has it), or
// on every address, serving the devices above through the listener the
// daemon uses.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zn::emu::EnsureDie(), 0);
    zn::emu::ClearRequestLog();
  }
  void TearDown() override {
    zn::emu::ClearFaults();
    StopServer();
  }

  void StartServer(int max_streams = DMSHeartbeatServer::kDefaultMaxStreams, bool with_ipv6 = false,
                   const std::string& address = "127.0.0.1",
                   std::chrono::milliseconds first_request_bound = DMSHeartbeatServer::kDefaultFirstRequestBound) {
    service_ = std::make_unique<DMSHeartbeatServer>(&Devices, max_streams, first_request_bound);
    server_ = zn::rpc::StartPortlessServer(service_.get());
    ASSERT_TRUE(server_);
    std::string error;
    ASSERT_TRUE(listener_.Listen(address, "0", &error)) << error;
    port_ = listener_.Port();
    ipv6_ = with_ipv6 && listener6_.Listen("::1", std::to_string(port_), &error);
    listener_.Serve(server_.get());
    if (ipv6_) listener6_.Serve(server_.get());
  }
  void StopServer() {
    if (!server_) return;
    service_->Shotdown();
    listener_.Stop();
    listener6_.Stop();
    server_->Shutdown(std::chrono::system_clock::now() + 3s);
    server_.reset();
    service_.reset();
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Target6() const { return "[::1]:" + std::to_string(port_); }

  std::unique_ptr<DMSHeartbeatServer> service_;
  std::unique_ptr<grpc::Server> server_;
  zn::rpc::ConnectionListener listener_, listener6_;
  int port_ = 0;
  bool ipv6_ = false;
};

// (dev_id, blocks, bytes) of every device of one program record.
std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> Memory(const ProgramInfo& p) {
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> out;
  for (const auto& m : p.mem_info) out.emplace_back(m.dev_id, m.mem_used, m.tatol_size);
  return out;
}

TEST_F(HeartbeatTest, RegistrationPacingAndProgramList) {
  StartServer();
  HeartbeatClient client(Target());
  client.Open();
  HeartbeatClient::Reply first, second;
  ASSERT_TRUE(client.Read(&first));  // before the client sends anything
  EXPECT_FALSE(first.message.connected());
  const std::string uuid = first.message.uuid();
  EXPECT_EQ(uuid.size(), 36u);
  ASSERT_TRUE(client.Send("prog_a", 1700000000, 5));
  ASSERT_TRUE(client.Read(&second));
  EXPECT_TRUE(second.message.connected());
  EXPECT_EQ(second.message.uuid(), uuid);

  // Registered on every listed device, the board that did not open included.
  auto list = service_->GetProgramInfoList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].program_name, "prog_a");
  EXPECT_EQ(list[0].uuid, uuid);
  EXPECT_EQ(list[0].start_time, TimespecText({1700000000, 5}));
  EXPECT_EQ(list[0].lastest_time, list[0].start_time);
  using M = std::tuple<uint32_t, uint64_t, uint64_t>;
  EXPECT_EQ(Memory(list[0]), (std::vector<M>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
  EXPECT_EQ(OpenBoardDescriptors(), 2);  // devices 0 and 1 share board 0

  // Two blocks on device 0, one on device 1: counts and sums per device.
  const auto a = client.Malloc(uuid, 4096, 0, kAI);
  const auto b = client.Malloc(uuid, 10000, 0, static_cast<int>(Zone::SCPD));  // above the AI zone
  const auto c = client.Malloc(uuid, 8192, 1, kAI);
  for (const auto* r : {&a, &b, &c}) {
    EXPECT_EQ(r->error(), "");
    EXPECT_NE(r->address(), 0u);
  }
  list = service_->GetProgramInfoList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Memory(list[0]), (std::vector<M>{{0, 2, 14096}, {1, 1, 8192}, {2, 0, 0}}));

  // Four requests sent at once get one reply a second (the others wait in
  // the stream); the latest time is the last request's once its reply came.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(client.Send("prog_a", 1700000000 + i, 0));
  std::vector<HeartbeatClient::Reply> replies;
  for (int i = 0; i < 4; ++i) {
    HeartbeatClient::Reply r;
    ASSERT_TRUE(client.Read(&r));
    EXPECT_TRUE(r.message.connected());
    replies.push_back(r);
  }
  for (size_t i = 1; i < replies.size(); ++i) {
    EXPECT_GE(replies[i].at - replies[i - 1].at, 950ms) << i;
  }
  list = service_->GetProgramInfoList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].start_time, TimespecText({1700000000, 5}));
  EXPECT_EQ(list[0].lastest_time, TimespecText({1700000004, 0}));

  // The end of the stream: every block freed in ascending address order per
  // device (device 0's board descriptor still open while they go), the
  // boards closed, then the last reply.
  std::vector<int> open_at_free;
  zn::emu::Fault watch;
  watch.node = kBoardNode;
  watch.request = ZN_PCIE_REQ_HOST_FREE;
  watch.times = -1;
  watch.mutate = [&](void*) { open_at_free.push_back(OpenBoardDescriptors()); };
  zn::emu::InjectFault(watch);
  zn::emu::ClearRequestLog();
  std::vector<HeartbeatClient::Reply> rest;
  EXPECT_TRUE(client.Close(&rest).ok());
  zn::emu::ClearFaults();
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(rest.back().message.connected());
  EXPECT_EQ(rest.back().message.uuid(), uuid);
  const uint64_t lo = std::min(a.address(), b.address()), hi = std::max(a.address(), b.address());
  EXPECT_EQ(FreedAddresses(), (std::vector<uint64_t>{lo, hi, c.address()}));
  EXPECT_EQ(open_at_free, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(OpenBoardDescriptors(), 0);
  EXPECT_TRUE(service_->GetProgramInfoList().empty());

  // The blocks are back on the board: the same size lands at the same place.
  HeartbeatClient next(Target());
  const std::string uuid2 = next.Register("prog_b");
  ASSERT_FALSE(uuid2.empty());
  EXPECT_NE(uuid2, uuid);
  EXPECT_EQ(next.Malloc(uuid2, 4096, 0, kAI).address(), a.address());
  EXPECT_EQ(next.Malloc(uuid, 4096, 0, kAI).error(), "The uuid(" + uuid + ") of the process is not registered");
}

// A client that ends right after its uuid, or whose stream fails before its
// first request, leaves no trace; two clients hold separate tags.
TEST_F(HeartbeatTest, EarlyEndsAndSeparateClients) {
  StartServer();
  {
    HeartbeatClient early(Target());
    early.Open();
    HeartbeatClient::Reply first;
    ASSERT_TRUE(early.Read(&first));
    EXPECT_TRUE(early.Close().ok());
    EXPECT_TRUE(service_->GetProgramInfoList().empty());
  }
  EXPECT_TRUE(WaitFor([&] { return service_->OpenStreams() == 0; }));
  EXPECT_EQ(OpenBoardDescriptors(), 0);

  HeartbeatClient one(Target()), two(Target());
  const std::string u1 = one.Register("one"), u2 = two.Register("two");
  ASSERT_FALSE(u1.empty());
  ASSERT_FALSE(u2.empty());
  EXPECT_NE(u1, u2);
  const auto block = one.Malloc(u1, 4096, 0, kAI);
  ASSERT_EQ(block.error(), "");
  // The other client cannot give back a block it does not hold.
  EXPECT_EQ(two.Free(u2, block.address(), 0).error(),
            fmt::format("No block recorded on device 0 at address 0x{:x}", block.address()));
  auto list = service_->GetProgramInfoList();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& p : list) {
    EXPECT_EQ(p.mem_info[0].mem_used, p.uuid == u1 ? 1u : 0u) << p.program_name;
  }
  EXPECT_EQ(OpenBoardDescriptors(), 4);
  EXPECT_TRUE(two.Close().ok());
  EXPECT_EQ(OpenBoardDescriptors(), 2);
  list = service_->GetProgramInfoList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uuid, u1);
  EXPECT_EQ(one.Free(u1, block.address(), 0).error(), "");
}

// Every failure of Malloc and Free: its text in the reply, status OK, and the
// client's memory unchanged.
TEST_F(HeartbeatTest, MemoryErrorTexts) {
  StartServer(DMSHeartbeatServer::kDefaultMaxStreams, HasIpv6Loopback());
  HeartbeatClient client(Target());
  const std::string uuid = client.Register("errors");
  ASSERT_FALSE(uuid.empty());
  const auto held = client.Malloc(uuid, 4096, 0, kAI);
  ASSERT_EQ(held.error(), "");
  const uint64_t addr = held.address();
  const auto gone = client.Malloc(uuid, 4096, 0, kAI);
  ASSERT_EQ(client.Free(uuid, gone.address(), 0).error(), "");
  const std::string hex = fmt::format("0x{:x}", addr);

  struct Case {
    const char* what;
    bool malloc;
    std::string uuid;
    int32_t dev_id;
    uint64_t size_or_address;
    int32_t zone;
    std::string expected;
    bool over_ipv6 = false;
  } cases[] = {
      {"unregistered uuid", true, "00000000-0000-0000-0000-000000000000", 0, 4096, kAI,
       "The uuid(00000000-0000-0000-0000-000000000000) of the process is not registered"},
      {"unregistered uuid (free)", false, "", 0, addr, 0, "The uuid() of the process is not registered"},
      {"unusable device", true, uuid, 9, 4096, kAI, "The uuid(" + uuid + ") of the process is request a unusable device 9"},
      {"negative device", false, uuid, -1, addr, 0, "The uuid(" + uuid + ") of the process is request a unusable device -1"},
      {"board not opened", true, uuid, 2, 4096, kAI, "Failed to get device 2 host board"},
      {"board not opened (free)", false, uuid, 2, addr, 0, "Failed to get device 2 host board"},
      {"CODEC on an AI-only device", true, uuid, 1, 4096, kCODEC, "Failed to find zone area CODEC"},
      {"zone MAX", true, uuid, 0, 4096, static_cast<int>(Zone::MAX), "Failed to find zone area MAX"},
      {"size 0", true, uuid, 0, 0, kAI, "1 :Failed to malloc device 0 memory(size=0,chip=0,board=0,zone=AI1)"},
      {"driver refuses", true, uuid, 1, 1ull << 40, kAI,
       "4 :Failed to malloc device 1 memory(size=1099511627776,chip=1,board=0,zone=AI2)"},
      {"freed already", false, uuid, 0, gone.address(), 0,
       fmt::format("No block recorded on device 0 at address 0x{:x}", gone.address())},
      {"right address, other device", false, uuid, 1, addr, 0, "No block recorded on device 1 at address " + hex},
      {"another connection (ipv6)", true, uuid, 0, 4096, kAI,
       "The uuid(" + uuid + ") of the process is not registered", true},
      {"another connection (ipv6, free)", false, uuid, 0, addr, 0,
       "The uuid(" + uuid + ") of the process is not registered", true},
  };
  HeartbeatClient over6(ipv6_ ? Target6() : Target());
  using M = std::tuple<uint32_t, uint64_t, uint64_t>;
  const std::vector<M> memory{{0, 1, 4096}, {1, 0, 0}, {2, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.over_ipv6 && !ipv6_) {
      std::printf("skipped \"%s\": the machine has no ::1\n", c.what);
      continue;
    }
    HeartbeatClient& via = c.over_ipv6 ? over6 : client;
    grpc::Status status;
    std::string error;
    if (c.malloc) {
      const auto reply = via.Malloc(c.uuid, c.size_or_address, c.dev_id, c.zone, &status);
      error = reply.error();
      EXPECT_EQ(reply.address(), 0u);
    } else {
      error = via.Free(c.uuid, c.size_or_address, c.dev_id, &status).error();
    }
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(error, c.expected);
    const auto list = service_->GetProgramInfoList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(Memory(list[0]), memory);
  }

  // A release the board refuses keeps the block; the end of the stream tries
  // it again.
  zn::emu::Fault refuse;
  refuse.node = kBoardNode;
  refuse.request = ZN_PCIE_REQ_HOST_FREE;
  zn::emu::InjectFault(refuse);
  EXPECT_EQ(client.Free(uuid, addr, 0).error(),
            "5 :Failed to free device 0 memory(addr=" + hex + ",chip=0,board=0)");
  EXPECT_EQ(Memory(service_->GetProgramInfoList()[0]), memory);
  zn::emu::ClearRequestLog();
  EXPECT_TRUE(client.Close().ok());
  EXPECT_EQ(FreedAddresses(), (std::vector<uint64_t>{addr}));
  EXPECT_EQ(OpenBoardDescriptors(), 0);
}

// Bytes of a host-board block read and written by DMA, as a client's runtime
// would fill it.
bool BoardDma(bool write, uint64_t address, std::vector<uint8_t>* bytes) {
  znpcie_board_struct board{};
  if (znpcie_open(&board, 0) != 0) return false;
  const int r = write ? znpcie_dma_write(&board, bytes->size(), bytes->data(), address, 0)
                      : znpcie_dma_read(&board, bytes->size(), bytes->data(), address, 0);
  znpcie_close(&board, 0);
  return r == 0;
}

// "malloc ..." and "free ..." lines of heartbeat_caller when both calls were
// refused as for an unregistered uuid.
std::string RefusedLines(const std::string& uuid) {
  const std::string refused = "The uuid(" + uuid + ") of the process is not registered";
  return "malloc 0 0x0 " + refused + "\nfree 0 " + refused + "\n";
}

// A client looping on refused memory calls: every reply carries its text,
// while the log takes one line for each kind of failure of that peer.
TEST_F(HeartbeatTest, RefusedMemoryCallsInALoopLogOneLineForEachFailure) {
  zn_test::LogFile log;
  StartServer();
  HeartbeatClient client(Target());
  const std::string uuid = client.Register("loop");
  ASSERT_FALSE(uuid.empty());
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(client.Malloc(uuid, 4096, 1, kCODEC).error(), "Failed to find zone area CODEC") << i;
    ASSERT_EQ(client.Free(uuid, 0x1000 + 64 * static_cast<uint64_t>(i), 0).error(),
              fmt::format("No block recorded on device 0 at address 0x{:x}", 0x1000 + 64 * i))
        << i;
    ASSERT_EQ(client.Malloc("00000000-0000-0000-0000-000000000000", 4096, 0, kAI).error(),
              "The uuid(00000000-0000-0000-0000-000000000000) of the process is not registered")
        << i;
  }
  StopServer();
  const std::string text = log.Close();
  EXPECT_EQ(zn_test::CountOf(text, "Failed to find zone area CODEC"), 1) << text;
  EXPECT_EQ(zn_test::CountOf(text, "No block recorded on device 0"), 1) << text;
  EXPECT_EQ(zn_test::CountOf(text, "of the process is not registered"), 1) << text;
}

// Another local process that read the owner's uuid from the program list,
// with the service on every address: over a channel of its own, and over a
// connection from the owner's very address and port (bound beside the
// owner's live connection) to another address of the service, which shows
// the service the same far end. Its Malloc and Free under that uuid are
// refused as for an unregistered uuid, the owner's blocks and their bytes
// stay, and the owner's own calls over its stream's connection still work.
TEST_F(HeartbeatTest, AnotherProcessKnowingTheUuidIsRefused) {
  StartServer(DMSHeartbeatServer::kDefaultMaxStreams, false, "0.0.0.0");
  int owner_port = 0;
  auto channel = zn_test::ChannelFrom("127.0.0.1", 0, "127.0.0.1", port_, &owner_port);
  ASSERT_TRUE(channel);
  HeartbeatClient owner(channel);
  const std::string uuid = owner.Register("owner");
  ASSERT_FALSE(uuid.empty());
  std::vector<uint64_t> held;
  for (int i = 0; i < 3; ++i) {
    const auto r = owner.Malloc(uuid, 4096, 0, kAI);
    ASSERT_EQ(r.error(), "");
    held.push_back(r.address());
  }
  std::vector<uint8_t> pattern(4096);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_TRUE(BoardDma(true, held[1], &pattern));
  const auto list = service_->GetProgramInfoList();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].uuid, uuid);  // the list still shows it

  using M = std::tuple<uint32_t, uint64_t, uint64_t>;
  const std::vector<M> memory{{0, 3, 3 * 4096}, {1, 0, 0}, {2, 0, 0}};
  const std::string port = std::to_string(port_);
  struct Way {
    const char* what;
    std::vector<std::string> extra;  // target, then the uuid's call, then a local end
  } ways[] = {
      {"a channel of its own", {"127.0.0.1:" + port}},
      {"the owner's address and port, another address of the service",
       {"127.0.0.2:" + port, "127.0.0.1:" + std::to_string(owner_port)}},
  };
  zn::emu::ClearRequestLog();
  for (const auto& way : ways) {
    for (const uint64_t address : held) {
      SCOPED_TRACE(std::string(way.what) + fmt::format(", block 0x{:x}", address));
      std::vector<std::string> args{HEARTBEAT_CALLER_PATH, way.extra[0], uuid, "0", std::to_string(kAI), "4096",
                                    std::to_string(address)};
      if (way.extra.size() > 1) args.push_back(way.extra[1]);
      const auto run = zn_test::RunProgram(args);
      ASSERT_TRUE(run.ExitedOk()) << run.out << run.err;
      EXPECT_EQ(run.out, RefusedLines(uuid));
      EXPECT_EQ(Memory(service_->GetProgramInfoList().at(0)), memory);
    }
  }
  EXPECT_TRUE(FreedAddresses().empty());
  std::vector<uint8_t> now(pattern.size());
  ASSERT_TRUE(BoardDma(false, held[1], &now));
  EXPECT_EQ(now, pattern);

  // The owner, over its stream's connection, still takes and gives back.
  const auto more = owner.Malloc(uuid, 8192, 1, kAI);
  EXPECT_EQ(more.error(), "");
  for (const uint64_t address : held) EXPECT_EQ(owner.Free(uuid, address, 0).error(), "") << address;
  EXPECT_EQ(Memory(service_->GetProgramInfoList().at(0)), (std::vector<M>{{0, 0, 0}, {1, 1, 8192}, {2, 0, 0}}));
  EXPECT_TRUE(owner.Close().ok());
  EXPECT_EQ(OpenBoardDescriptors(), 0);
}

// A client process killed while it holds blocks: its uuid is refused from
// the moment it is gone, both over a connection from its own address and
// port to another address of the service (made at once) and over its very
// address and port to the same address (made as soon as the kernel lets that
// pair of ends be used again), and its blocks are released.
TEST_F(HeartbeatTest, KilledClientsUuidIsRefusedAtOnce) {
  StartServer(DMSHeartbeatServer::kDefaultMaxStreams, false, "0.0.0.0");
  const std::string port = std::to_string(port_);
  ::unlink("holder.out");
  const pid_t holder = zn_test::SpawnProgram(
      {HEARTBEAT_CALLER_PATH, "--hold", "127.0.0.1:" + port, "holder", "0", std::to_string(kAI), "4096", "2"},
      "holder.out");
  ASSERT_GT(holder, 0);
  std::string uuid, from;
  std::vector<uint64_t> held;
  ASSERT_TRUE(WaitFor([&] {
    const std::string out = zn_test::ReadFile("holder.out");
    char u[64] = {0}, f[64] = {0};
    unsigned long long a = 0, b = 0;
    if (std::sscanf(out.c_str(), "uuid %63s from %63s\nblock %llx\nblock %llx", u, f, &a, &b) != 4) return false;
    uuid = u;
    from = f;
    held = {a, b};
    return true;
  })) << zn_test::ReadFile("holder.out");
  ASSERT_EQ(service_->GetProgramInfoList().size(), 1u);
  EXPECT_EQ(Memory(service_->GetProgramInfoList()[0]).at(0), std::make_tuple(0u, uint64_t{2}, uint64_t{8192}));

  zn::emu::ClearRequestLog();
  ::kill(holder, SIGKILL);
  EXPECT_EQ(zn_test::WaitExit(holder), 128 + SIGKILL);
  const auto other = zn_test::RunProgram({HEARTBEAT_CALLER_PATH, "127.0.0.2:" + port, uuid, "0",
                                          std::to_string(kAI), "4096", std::to_string(held[0]), from});
  ASSERT_TRUE(other.ExitedOk()) << other.out << other.err;
  EXPECT_EQ(other.out, RefusedLines(uuid));
  // The same pair of ends is free again once the service has closed its
  // side; every attempt that connects is refused.
  int connected = 0;
  for (int attempt = 0; attempt < 100 && connected == 0; ++attempt) {
    const auto same = zn_test::RunProgram({HEARTBEAT_CALLER_PATH, "127.0.0.1:" + port, uuid, "0",
                                           std::to_string(kAI), "4096", std::to_string(held[1]), from});
    if (WIFEXITED(same.status) && WEXITSTATUS(same.status) == 3) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    ASSERT_TRUE(same.ExitedOk()) << same.out << same.err;
    EXPECT_EQ(same.out, RefusedLines(uuid));
    ++connected;
  }
  if (connected == 0) std::printf("note: %s could not be used again towards the service\n", from.c_str());
  EXPECT_TRUE(WaitFor([&] { return service_->GetProgramInfoList().empty(); }));
  EXPECT_TRUE(WaitFor([&] { return OpenBoardDescriptors() == 0; }));
  auto freed = FreedAddresses();
  std::sort(freed.begin(), freed.end());
  std::sort(held.begin(), held.end());
  EXPECT_EQ(freed, held);
}

// A program name up to the bound registers; a longer one ends the stream with
// INVALID_ARGUMENT before anything is recorded or opened.
TEST_F(HeartbeatTest, ProgramNamesAreBounded) {
  StartServer();
  const size_t bound = DMSHeartbeatServer::kMaxProgramName;
  HeartbeatClient fits(Target());
  ASSERT_FALSE(fits.Register(std::string(bound, 'a')).empty());
  for (const size_t length : {bound + 1, size_t{3} << 20}) {
    SCOPED_TRACE(length);
    HeartbeatClient client(Target());
    client.Open();
    HeartbeatClient::Reply first, second;
    ASSERT_TRUE(client.Read(&first));
    ASSERT_TRUE(client.Send(std::string(length, 'b')));
    EXPECT_FALSE(client.Read(&second));
    const grpc::Status status = client.Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(),
              fmt::format("Program name of {} bytes is longer than {} bytes", length, bound));
    const auto list = service_->GetProgramInfoList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].program_name.size(), bound);
    EXPECT_EQ(OpenBoardDescriptors(), 2);  // the first client's only
  }
}

// A Malloc still running when its stream ends gets its block, and the block
// is freed (and the board closed) when that call ends.
TEST_F(HeartbeatTest, MallocRacingTheEndOfItsStream) {
  StartServer();
  HeartbeatClient client(Target());
  const std::string uuid = client.Register("racer");
  ASSERT_FALSE(uuid.empty());
  std::promise<void> in_driver, stream_ended;
  std::shared_future<void> ended = stream_ended.get_future().share();
  zn::emu::Fault hold;
  hold.node = kBoardNode;
  hold.request = ZN_PCIE_REQ_HOST_ALLOC;
  hold.mutate = [&](void*) {
    in_driver.set_value();
    ended.wait();
  };
  zn::emu::InjectFault(hold);
  auto granted = std::async(std::launch::async, [&] { return client.Malloc(uuid, 4096, 0, kAI); });
  in_driver.get_future().wait();
  EXPECT_TRUE(client.Close().ok());
  EXPECT_TRUE(service_->GetProgramInfoList().empty());
  EXPECT_EQ(OpenBoardDescriptors(), 2);  // the running call keeps the tag
  zn::emu::ClearRequestLog();
  stream_ended.set_value();
  const auto reply = granted.get();
  EXPECT_EQ(reply.error(), "");
  ASSERT_NE(reply.address(), 0u);
  EXPECT_EQ(FreedAddresses(), (std::vector<uint64_t>{reply.address()}));
  EXPECT_EQ(OpenBoardDescriptors(), 0);
}

// Shotdown and the server's shut-down end every stream: each client gets its
// last reply and status OK, and the memory is released.
TEST_F(HeartbeatTest, ShotdownEndsEveryStreamWithItsLastReply) {
  StartServer();
  std::vector<std::unique_ptr<HeartbeatClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<HeartbeatClient>(Target()));
    const std::string uuid = clients.back()->Register("client" + std::to_string(i));
    ASSERT_FALSE(uuid.empty());
    ASSERT_EQ(clients.back()->Malloc(uuid, 4096, 0, kAI).error(), "");
    clients.back()->StartBeating(200ms);
  }
  ASSERT_EQ(service_->GetProgramInfoList().size(), 3u);
  std::vector<std::future<std::pair<grpc::Status, std::vector<HeartbeatClient::Reply>>>> ends;
  for (auto& c : clients) {
    ends.push_back(std::async(std::launch::async, [client = c.get()] {
      std::vector<HeartbeatClient::Reply> rest;
      grpc::Status status = client->Finish(&rest);
      return std::make_pair(status, rest);
    }));
  }
  const auto start = std::chrono::steady_clock::now();
  service_->Shotdown();
  server_->Shutdown(std::chrono::system_clock::now() + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // no stream waited for the grace
  for (auto& e : ends) {
    auto [status, rest] = e.get();
    EXPECT_TRUE(status.ok()) << status.error_message();
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(rest.back().message.connected());
  }
  EXPECT_TRUE(service_->GetProgramInfoList().empty());
  EXPECT_EQ(FreedAddresses().size(), 3u);
  EXPECT_EQ(OpenBoardDescriptors(), 0);
}

// A stream its peer may not open (it holds as many as the places it would
// leave free allow: alone, OnePeerMayHold) ends at once with
// RESOURCE_EXHAUSTED naming the peer and registers nothing; a place freed by
// an ending stream is taken again. While one process holds all it may, a
// client of another local user registers every time and may hold fewer
// (the free places are fewer); past the cap a stream of any peer is refused.
TEST_F(HeartbeatTest, OpenStreamsAreSharedAndCapped) {
  constexpr int kMax = 20;
  constexpr int kAlone = DMSHeartbeatServer::OnePeerMayHold(kMax);
  static_assert(kAlone == 3);
  StartServer(kMax);
  std::vector<std::unique_ptr<HeartbeatClient>> mine;
  for (int i = 0; i < kAlone; ++i) {
    mine.push_back(std::make_unique<HeartbeatClient>(Target()));
    ASSERT_FALSE(mine.back()->Register("mine").empty()) << i;
  }
  // Each registered stream holds the board of devices 0 and 1 open twice
  // (the board of device 2 does not open); a refused one opens none.
  constexpr int kPerStream = 2;
  EXPECT_EQ(OpenBoardDescriptors(), kPerStream * kAlone);
  HeartbeatClient refused_client(Target());
  refused_client.Open();
  HeartbeatClient::Reply reply;
  EXPECT_FALSE(refused_client.Read(&reply));
  const grpc::Status refused = refused_client.Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "Too many heartbeat streams of local user " + std::to_string(::geteuid()) +
                                         " (" + std::to_string(kAlone) + " open)");
  EXPECT_EQ(service_->GetProgramInfoList().size(), size_t{kAlone});
  EXPECT_EQ(OpenBoardDescriptors(), kPerStream * kAlone);
  EXPECT_TRUE(mine.front()->Close().ok());
  ASSERT_TRUE(WaitFor([&] { return service_->OpenStreams() == kAlone - 1; }));
  HeartbeatClient again(Target());
  EXPECT_FALSE(again.Register("again").empty());
  EXPECT_EQ(service_->GetProgramInfoList().size(), size_t{kAlone});

  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  std::string out;
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kOtherUser, "register", Target(), 3, &out), 0) << out;
  // What a peer that holds none may take while `open` are open.
  auto may_take = [](int open) {
    int held = 0;
    while (DMSHeartbeatServer::MayOpen(held, open + held, kMax)) ++held;
    return held;
  };
  zn_test::HoldingPeer other(PEER_CLIENT_PATH, zn_test::kOtherUser, "hold", port_, kMax);
  EXPECT_EQ(other.Opened(), may_take(kAlone));
  EXPECT_LT(other.Opened(), kAlone);
  EXPECT_EQ(service_->OpenStreams(), kAlone + other.Opened());
  // Users that hold none take one each while a place is free; then the cap.
  std::vector<std::unique_ptr<zn_test::HoldingPeer>> singles;
  for (int uid = 65400; service_->OpenStreams() < kMax && uid < 65400 + kMax; ++uid) {
    singles.push_back(std::make_unique<zn_test::HoldingPeer>(PEER_CLIENT_PATH, uid, "hold", port_, 1));
    EXPECT_EQ(singles.back()->Opened(), 1);
  }
  EXPECT_EQ(service_->OpenStreams(), kMax);
  EXPECT_TRUE(WaitFor([&] { return OpenBoardDescriptors() == kPerStream * kMax; })) << OpenBoardDescriptors();
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kThirdUser, "register", Target(), 1, &out), 1);
  EXPECT_EQ(out, "call 0: 8 Too many heartbeat streams (" + std::to_string(kMax) + " open)\n");
  EXPECT_EQ(OpenBoardDescriptors(), kPerStream * kMax);
  other.Close();
  ASSERT_TRUE(WaitFor([&] { return service_->OpenStreams() < kMax; }));
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kThirdUser, "register", Target(), 1, &out), 0) << out;
}

// The stream cap is lowered to half the connection places when it is above
// (their connections never give way), counting the descriptors a stream
// holds beside its connection (its boards, which take places of their own),
// and left as it is otherwise.
TEST(HeartbeatStreamCap, LoweredToHalfThePlaces) {
  struct Case {
    int configured, places, beside, cap, before;
  };
  for (const Case& c : {Case{64, 761, 0, 64, 0}, Case{4096, 761, 0, 380, 4096}, Case{64, 100, 0, 50, 64},
                        Case{64, 128, 0, 64, 0}, Case{8, 1, 0, 1, 8}, Case{4096, 761, 2, 190, 4096},
                        Case{64, 181, 2, 45, 64}, Case{64, 75, 2, 18, 64}, Case{64, 761, 2, 64, 0},
                        Case{64, 3, 2, 1, 64}}) {
    DMSHeartbeatServer server([] { return std::vector<runtime::dms::VeskInfo>{}; }, c.configured);
    EXPECT_EQ(server.CapStreams(c.places, c.beside), c.before) << c.configured << " " << c.places;
    EXPECT_EQ(server.MaxStreams(), c.cap) << c.configured << " " << c.places;
    EXPECT_EQ(server.CapStreams(c.places, c.beside), 0);
    // The streams with their descriptors fit half the places the
    // descriptors leave: a stream's connection and its boards.
    if (c.places >= 2 + c.beside) {
      EXPECT_LE(2 * server.MaxStreams(), c.places - server.MaxStreams() * c.beside) << c.places;
    }
  }
  // A stream opens one board per device (by its id).
  auto device = [](int32_t id) {
    runtime::dms::VeskInfo v;
    v.dev_id = id;
    return v;
  };
  DMSHeartbeatServer two([&] { return std::vector<runtime::dms::VeskInfo>{device(0), device(1), device(1)}; });
  EXPECT_EQ(two.DescriptorsPerStream(), 2);
}

// Each level of a remote peer's groups has a part of the streams larger than
// the part of any group inside it (the room halves at each level up), so
// that a newcomer of another site (of another network) registers while its
// network (the remote side) is below its part; the local side has no part
// of its own, so its users are bound only by theirs and by the cap.
TEST(HeartbeatStreamParts, EachLevelHoldsMoreThanTheOneInside) {
  const std::vector<std::string> far = {"remote peers", "network fd78::/32", "network fd78::/48",
                                        "address fd78::/64"};
  const std::vector<std::string> far4 = {"remote peers", "network 10.78.0.0/16", "network 10.78.0.0/24",
                                         "address 10.78.0.5"};
  const std::vector<std::string> local = {"local clients", "local user 0"};
  const std::vector<std::string> unknown = {"local clients", "local client of unknown owner"};
  struct Case {
    const std::vector<std::string>* path;
    size_t level;
    int room;
    int alone;  // of the default 64
  };
  constexpr int kMax = DMSHeartbeatServer::kDefaultMaxStreams;
  for (const Case& c : {Case{&far, 3, 8, 8}, Case{&far, 2, 4, 13}, Case{&far, 1, 2, 22}, Case{&far, 0, 1, 32},
                        Case{&far4, 3, 8, 8}, Case{&far4, 0, 1, 32}, Case{&local, 1, 8, 8},
                        Case{&local, 0, 0, kMax}, Case{&unknown, 1, 8, 8}}) {
    SCOPED_TRACE(c.path->at(c.level));
    EXPECT_EQ(DMSHeartbeatServer::StreamRoom(*c.path, c.level), c.room);
    EXPECT_EQ(DMSHeartbeatServer::GroupMayHold(kMax, c.room), c.alone);
  }
  // A connection no listener handed over is one peer of its own.
  EXPECT_EQ(DMSHeartbeatServer::StreamRoom({""}, 0), DMSHeartbeatServer::kStreamRoom);
  EXPECT_EQ(DMSHeartbeatServer::OnePeerMayHold(kMax), 8);
  // The remote side's last stream left at least as many free as the side
  // held before it: however many networks hold streams, local clients
  // register (32 of the default 64 stay theirs while they hold none).
  for (int local_open = 0; local_open < kMax; ++local_open) {
    int remote = 0;
    while (DMSHeartbeatServer::MayOpen(remote, local_open + remote, kMax, 1)) ++remote;
    EXPECT_GE(kMax - local_open - remote, remote - 1) << local_open;
    if (local_open == 0) {
      EXPECT_EQ(kMax - remote, 32);
    }
  }
}

// While several local users each register as many streams as they are let
// (and keep them), users that hold none register every time they ask, and so
// does the test's own user; no flooder holds more than one peer alone may.
void HeartbeatFloodLeavesRoom(int users, int port, const std::string& target,
                              DMSHeartbeatServer& service) {
  constexpr int kMax = DMSHeartbeatServer::kDefaultMaxStreams;
  std::vector<std::unique_ptr<zn_test::HoldingPeer>> flooders;
  for (int u = 0; u < users; ++u) {
    flooders.push_back(std::make_unique<zn_test::HoldingPeer>(PEER_CLIENT_PATH, 65400 + u, "hold", port, kMax));
    EXPECT_GE(flooders.back()->Opened(), 1) << u;
    EXPECT_LE(flooders.back()->Opened(), DMSHeartbeatServer::OnePeerMayHold(kMax)) << u;
  }
  EXPECT_LT(service.OpenStreams(), kMax);
  std::string out;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "register", target, 3, &out), 0) << out;
    EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kThirdUser, "register", target, 3, &out), 0) << out;
    HeartbeatClient mine(target);
    EXPECT_FALSE(mine.Register("mine").empty());
  }
}

TEST_F(HeartbeatTest, StreamFloodOfTwoUsersLeavesRoom) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  StartServer();
  HeartbeatFloodLeavesRoom(2, port_, Target(), *service_);
}

TEST_F(HeartbeatTest, StreamFloodOfSixteenUsersLeavesRoom) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  StartServer();
  HeartbeatFloodLeavesRoom(16, port_, Target(), *service_);
}

// Local users that each take what they may, one after another (26 asking
// for 8 streams each of the default 64), would take every stream: they
// leave the place kept for root (here the service's own user too), which
// holds none; another user's stream is refused, naming what is kept; root
// registers, and then the cap is the cap.
TEST_F(HeartbeatTest, ManyUsersLeaveThePlaceKeptForRoot) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  constexpr int kMax = DMSHeartbeatServer::kDefaultMaxStreams;
  StartServer(kMax);
  ASSERT_EQ(service_->KeptFor(), std::vector<std::string>{"local user 0"});
  std::vector<std::unique_ptr<zn_test::HoldingPeer>> users;
  for (int u = 0; u < 26; ++u) {
    users.push_back(std::make_unique<zn_test::HoldingPeer>(PEER_CLIENT_PATH, 65400 + u, "hold", port_,
                                                           DMSHeartbeatServer::kStreamRoom));
  }
  EXPECT_EQ(service_->OpenStreams(), kMax - 1);
  std::string out;
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "register", Target(), 1, &out), 1);
  EXPECT_EQ(out, "call 0: 8 Too many heartbeat streams (" + std::to_string(kMax - 1) + " open, 1 kept for root)\n");
  HeartbeatClient mine(Target());
  EXPECT_FALSE(mine.Register("root").empty());
  EXPECT_EQ(service_->OpenStreams(), kMax);
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "register", Target(), 1, &out), 1);
  EXPECT_EQ(out, "call 0: 8 Too many heartbeat streams (" + std::to_string(kMax) + " open)\n");
}

// One place for each of root and the service's own user that holds no
// stream, at most an eighth of the cap.
TEST(HeartbeatKeptPlaces, OneForEachUserThatHoldsNoneWithinAnEighth) {
  struct Case {
    int unserved, max_streams, kept;
  };
  for (const Case& c : {Case{0, 64, 0}, Case{1, 64, 1}, Case{2, 64, 2}, Case{1, 8, 1}, Case{1, 7, 0},
                        Case{2, 15, 1}, Case{2, 16, 2}, Case{1, 1, 0}}) {
    EXPECT_EQ(DMSHeartbeatServer::KeptPlaces(c.unserved, c.max_streams), c.kept) << c.unserved << " " << c.max_streams;
  }
}

// A stream whose first request does not come within the bound ends as one
// whose first read failed and frees its place, also one that a raw client
// opened and keeps answering pings on; a registered stream that then sends
// nothing for longer stays.
TEST_F(HeartbeatTest, StreamsWithoutAFirstRequestEnd) {
  StartServer(DMSHeartbeatServer::kDefaultMaxStreams, false, "127.0.0.1", 1s);
  HeartbeatClient registered(Target());
  const std::string uuid = registered.Register("stays");
  ASSERT_FALSE(uuid.empty());
  HeartbeatClient silent(Target());
  silent.Open();
  HeartbeatClient::Reply reply;
  ASSERT_TRUE(silent.Read(&reply));
  EXPECT_FALSE(reply.message.connected());
  EXPECT_FALSE(silent.Read(&reply));
  EXPECT_EQ(silent.Finish().error_code(), grpc::StatusCode::CANCELLED);
  {
    zn_test::CallFlood raw(port_, 3, "/dms.DMSHeartbeat/Connect");
    EXPECT_TRUE(WaitFor([&] { return service_->OpenStreams() == 4; })) << service_->OpenStreams();
    EXPECT_TRUE(WaitFor([&] { return service_->OpenStreams() == 1; })) << service_->OpenStreams();
  }
  std::this_thread::sleep_for(3s);  // three bounds
  const auto list = service_->GetProgramInfoList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uuid, uuid);
  EXPECT_TRUE(registered.Close().ok());
}

// Streams that begin and end, memory calls and program lists, all at once.
// Every block is released in the end (run under the thread sanitizer too).
TEST_F(HeartbeatTest, StreamsMemoryCallsAndListsAtOnce) {
  StartServer();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread lister([&] {
    while (!done.load()) {
      for (const auto& p : service_->GetProgramInfoList()) {
        for (const auto& m : p.mem_info) {
          if (m.mem_used == 0 && m.tatol_size != 0) ++failures;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < 3; ++round) {
        HeartbeatClient client(Target());
        const std::string uuid = client.Register("worker" + std::to_string(w));
        if (uuid.empty()) {
          ++failures;
          return;
        }
        client.StartBeating(50ms);
        std::vector<uint64_t> held;
        for (int i = 0; i < 8; ++i) {
          const auto r = client.Malloc(uuid, 4096 * (i + 1), i % 2, kAI);
          if (!r.error().empty()) ++failures;
          held.push_back(r.address());
          if (i % 3 == 2) {
            if (!client.Free(uuid, held.front(), 0).error().empty() &&
                !client.Free(uuid, held.front(), 1).error().empty()) {
              ++failures;
            }
            held.erase(held.begin());
          }
        }
        // Memory calls racing the end of the stream: answered either way.
        auto late = std::async(std::launch::async, [&] { return client.Malloc(uuid, 4096, 0, kAI); });
        if (!client.Close().ok()) ++failures;
        late.get();
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  lister.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(service_->GetProgramInfoList().empty());
  EXPECT_EQ(OpenBoardDescriptors(), 0);
}

TEST(ConnectionPeer, OnlyADescriptorOfThisProcessNamesAConnection) {
  struct Case {
    const char* peer;
    const char* connection;
  } cases[] = {{"fd:12", "fd:12"},
               {"fd:0", "fd:0"},
               {"fd:2147483647", "fd:2147483647"},
               {"fd:", ""},
               {"fd:12a", ""},
               {"fd:-1", ""},
               {"fd:12345678901", ""},
               {"fd", ""},
               {"ipv4:127.0.0.1:5000", ""},
               {"ipv6:[::1]:5000", ""},
               {"ipv4:127.0.0.1", ""},
               {"ipv4:127.0.0.1:", ""},
               {"ipv4:127.0.0.1:50x0", ""},
               {"ipv4:", ""},
               {"unix:/tmp/socket", ""},
               {"unix:/tmp/socket:10094", ""},
               {"unix:", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(ConnectionPeer(c.peer), c.connection) << c.peer;
}

}  // namespace
