// The project's gRPC listener with a real gRPC server on loopback: what it
// does with connections that never complete their handshake or send something
// else, idle connections against live streams, the connection age against
// calls that never send their request, the peer name of a call, and in a
// child process with a low descriptor limit the share of one peer and of
// several local users, the connection cap and an accept that fails for want
// of descriptors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "dms/heartbeat_server.h"
#include "rpc_listener/connection_listener.h"
#include "rpc_listener/group_shares.h"
#include "test_services.h"
#include "zn_test/child_process.h"
#include "zn_test/call_flood.h"
#include "zn_test/json_text.h"
#include "zn_test/loopback.h"
#include "zn_test/peer_client.h"
#include "zn_test/silent_connections.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zn::rpc::ConnectionBounds;
using zn_test::Silence;

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

ConnectionBounds Bounds(std::chrono::milliseconds handshake, std::chrono::milliseconds idle) {
  ConnectionBounds b;
  b.handshake = handshake;
  b.idle = idle;
  return b;
}

std::shared_ptr<grpc::Channel> NewChannel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// One unary call within bound (the channel connects again as often as it
// needs meanwhile).
bool ListAnswers(const std::shared_ptr<grpc::Channel>& channel, std::chrono::seconds bound) {
  auto stub = ::dms::DMSService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + bound);
  context.set_wait_for_ready(true);
  ::dms::DMSGetVeskReply reply;
  return stub->GetVeskList(&context, ::dms::DMSGetVeskRequest(), &reply).ok();
}
bool ListAnswers(int port, std::chrono::seconds bound) { return ListAnswers(NewChannel(port), bound); }

// The test services in this process behind a listener on 127.0.0.1.
class Served {
 public:
  explicit Served(const ConnectionBounds& bounds) : listener_(bounds) {
    std::string error;
    EXPECT_TRUE(listener_.Listen("127.0.0.1", "0", &error)) << error;
    server_ = services_.Start(bounds);
    EXPECT_TRUE(server_);
    if (server_) listener_.Serve(server_.get());
  }
  ~Served() {
    listener_.Stop();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }
  int port() const { return listener_.Port(); }

 private:
  listener_test::Services services_;
  zn::rpc::ConnectionListener listener_;
  std::unique_ptr<grpc::Server> server_;
};

// A raw connection that sends bytes (then ends its sending side when asked)
// and is told when the service closes it.
class RawClient {
 public:
  RawClient(int port, const std::string& bytes, bool end_sending) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = zn_test::LoopbackAddress(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (!bytes.empty()) {
      EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    if (end_sending) ::shutdown(fd_, SHUT_WR);
  }
  ~RawClient() { ::close(fd_); }
  bool ClosedByService() { return zn_test::ClosedByPeer(fd_); }

 private:
  int fd_ = -1;
};

std::string Preface() { return zn_test::Http2ClientHandshake().substr(0, 24); }

// Connections that do not complete the HTTP/2 handshake are closed before
// gRPC sees them: at the handshake deadline when they send too little, at
// once when what they send is no HTTP/2 client's handshake. One that
// completes it and then makes no call is closed by gRPC's idle bound. The
// service answers real clients throughout, and the places go back.
TEST(ConnectionListener, HandshakesAndIdleConnections) {
  const std::string ping_frame("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9);
  struct Case {
    const char* what;
    std::string bytes;
    bool end_sending;
    ConnectionBounds bounds;
  } cases[] = {
      {"nothing sent", "", false, Bounds(300ms, 600s)},
      {"half the preface", Preface().substr(0, 12), false, Bounds(300ms, 600s)},
      {"not HTTP/2", "GET / HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n", false, Bounds(600s, 600s)},
      {"preface, then a frame other than SETTINGS", Preface() + ping_frame, false, Bounds(600s, 600s)},
      {"part of the preface, then the end", Preface().substr(0, 10), true, Bounds(600s, 600s)},
      {"the handshake, then no call", zn_test::Http2ClientHandshake(), false, Bounds(600s, 500ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served served(c.bounds);
    RawClient raw(served.port(), c.bytes, c.end_sending);
    EXPECT_TRUE(WaitFor([&] { return raw.ClosedByService(); }, 20s));
    EXPECT_TRUE(ListAnswers(served.port(), 20s));
    EXPECT_TRUE(WaitFor([] { return zn::rpc::HeldConnections() == 0; }, 20s)) << zn::rpc::HeldConnections();
  }
}

// A stream is a call: its connection stays past the idle bound and the
// stream goes on, while the connection of a channel that made one call and
// then none is closed (the channel leaves READY), and connects again.
TEST(ConnectionListener, StreamsOutliveTheIdleBound) {
  Served served(Bounds(5s, 500ms));
  auto stream_channel = NewChannel(served.port());
  auto stub = ::dms::DMSHeartbeat::NewStub(stream_channel);
  grpc::ClientContext context;
  auto stream = stub->Connect(&context);
  auto echo = [&](const std::string& name) {
    ::dms::DMSHeartBeatRequest request;
    request.set_program_name(name);
    ::dms::DMSHeartBeatReply reply;
    return stream->Write(request) && stream->Read(&reply) && reply.uuid() == name;
  };
  ASSERT_TRUE(echo("first"));

  auto idle_channel = NewChannel(served.port());
  ASSERT_TRUE(ListAnswers(idle_channel, 20s));
  EXPECT_TRUE(WaitFor([&] { return idle_channel->GetState(false) != GRPC_CHANNEL_READY; }, 20s));
  std::this_thread::sleep_for(1500ms);  // three idle bounds
  EXPECT_EQ(stream_channel->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(echo("second"));
  EXPECT_TRUE(ListAnswers(idle_channel, 20s));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// On a service of unary calls with a connection age, a connection whose
// call never sends its request (its pings answered) is closed once the age
// and the grace have passed, while a client that calls all along is answered
// every time: its channel moves to a new connection without failing a call.
TEST(ConnectionListener, ConnectionAgeEndsCallsWithoutTheirRequest) {
  ConnectionBounds bounds = Bounds(5s, 600s);
  bounds.max_age = 500ms;
  bounds.age_grace = 300ms;
  Served served(bounds);
  zn_test::CallFlood flood(served.port(), 3, "/dms.DMSService/GetVeskList");
  ASSERT_EQ(flood.Opened(), 3);
  auto channel = NewChannel(served.port());
  auto stub = ::dms::DMSService::NewStub(channel);
  int failed = 0;
  const auto until = Clock::now() + 3s;  // several ages
  while (Clock::now() < until) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    ::dms::DMSGetVeskReply reply;
    failed += !stub->GetVeskList(&context, ::dms::DMSGetVeskRequest(), &reply).ok();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(flood.WaitClosedByService(3, 20s)) << flood.ClosedByService();
}

// Listen's refusals name the address and say why; a port another listener
// holds is never shared, and a listener listens once.
TEST(ConnectionListener, RefusedAddresses) {
  zn::rpc::ConnectionListener first;
  std::string error;
  ASSERT_TRUE(first.Listen("127.0.0.1:0", &error)) << error;
  const std::string port = std::to_string(first.Port());
  struct Case {
    std::string host;
    std::string port;
    std::string error;
  } cases[] = {{"127.0.0.1", port, "cannot listen on 127.0.0.1:" + port + ": Address already in use"},
               {"127.0.0.1", "65536", "cannot listen on 127.0.0.1:65536: the port is not a number 0..65535"},
               {"127.0.0.1", "", "cannot listen on 127.0.0.1:: the port is not a number 0..65535"},
               {"", "0", "cannot listen on :0: no host"},
               // An address of no interface of this machine (TEST-NET-1).
               {"192.0.2.1", "0", "cannot listen on 192.0.2.1:0: Cannot assign requested address"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    zn::rpc::ConnectionListener listener;
    error.clear();
    EXPECT_FALSE(listener.Listen(c.host, c.port, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(listener.Port(), 0);
  }
  zn::rpc::ConnectionListener held;
  EXPECT_FALSE(held.Listen("127.0.0.1:" + port, &error));
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + port + ": Address already in use");
  EXPECT_FALSE(first.Listen("127.0.0.1:0", &error));
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:0: listened once already");
}

// listener_child, driven over pipes.
class Child {
 public:
  // wrap: a command that runs the child ({"/usr/sbin/ip", "netns", "exec",
  // NAME}); wildcard (or a wrap): it serves on every address; no_tables: it
  // cannot read the kernel's TCP tables either (skipped() says why not);
  // fit: its heartbeat service's stream cap and its places are fitted to
  // its descriptors as the daemon's are.
  Child(int nofile, std::chrono::milliseconds handshake, std::chrono::milliseconds idle, bool no_sock_diag = false,
        bool heartbeat = false, const std::vector<std::string>& wrap = {}, bool wildcard = false,
        bool no_tables = false, bool fit = false) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "child.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = wrap;
    for (const std::string& a : {std::string(LISTENER_CHILD_PATH), std::to_string(nofile),
                                 std::to_string(handshake.count()), std::to_string(idle.count())}) {
      args.push_back(a);
    }
    if (no_sock_diag) args.push_back("no-sock-diag");
    if (no_tables) args.push_back("no-tables");
    if (heartbeat) args.push_back("heartbeat");
    if (wildcard || !wrap.empty()) args.push_back("wildcard");
    if (fit) args.push_back("fit");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
    const std::string line = Line();
    if (line.rfind("skip ", 0) == 0) {
      skipped_ = line.substr(5);
      return;
    }
    std::istringstream first(line);
    std::string word;
    first >> word >> port_ >> word >> cap_ >> word >> share_ >> word >> streams_;
  }
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      EXPECT_EQ(zn_test::WaitExit(pid_), 0) << zn_test::ReadFile("child.err");
    }
  }
  int port() const { return port_; }
  int cap() const { return cap_; }
  int share() const { return share_; }
  // The stream cap of a heartbeat child, fitted to its descriptors.
  int streams() const { return streams_; }
  // Why the child could not be what was asked (it serves nothing then).
  const std::string& skipped() const { return skipped_; }
  // The child's answer to command; "" once it has gone (a failed check
  // then names what it left in child.err, where a write to its closed pipe
  // would end this process without a word).
  std::string Ask(const char* command) {
    const std::string line = std::string(command) + "\n";
    if (zn_test::WriteWithoutSigpipe(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "the listener child has gone:\n" << zn_test::ReadFile("child.err");
      return "";
    }
    return Line();
  }
  int Held() { return HeldIn(Ask("held")); }
  // The connections of peer ("local user 1000").
  int HeldBy(const std::string& peer) { return HeldIn(Ask(("held-by " + peer).c_str())); }

 private:
  static int HeldIn(const std::string& answer) {
    std::istringstream in(answer);
    std::string word;
    int held = -1;
    in >> word >> held;
    return held;
  }
  std::string Line() {
    char line[256] = {};
    if (from_ == nullptr || std::fgets(line, sizeof line, from_) == nullptr) return "";
    return line;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  int port_ = 0;
  int cap_ = 0;
  int share_ = 0;
  int streams_ = 0;
  std::string skipped_;
};

// Past its peer's share a new connection is closed at once, of either kind
// (the handshake deadline is far off); when the silent ones end, their
// places come back within seconds (also those handed to gRPC, which tells
// nobody when it closes them) and a real client of the same peer is
// answered.
TEST(ConnectionListener, ShareClosesNewConnectionsAtOnce) {
  zn_test::RaiseDescriptorLimit();
  for (const Silence kind : {Silence::kNoPreface, Silence::kAfterPreface}) {
    SCOPED_TRACE(zn_test::SilenceName(kind));
    Child child(64, 600s, 600s);
    ASSERT_GT(child.port(), 0);
    // Three quarters of what is free below 64, with room for the process's
    // own; half of it for one peer.
    EXPECT_GE(child.cap(), 8);
    EXPECT_LE(child.cap(), 48);
    EXPECT_EQ(child.share(), child.cap() / 2);
    zn_test::SilentConnections silent(child.port(), child.share() + 20, kind);
    ASSERT_EQ(silent.Opened(), child.share() + 20);
    EXPECT_TRUE(silent.WaitClosedByService(20, 20s)) << silent.ClosedByService();
    EXPECT_TRUE(WaitFor([&] { return child.Held() == child.share(); }, 20s)) << child.Held();
    EXPECT_EQ(silent.ClosedByService(), 20);
    EXPECT_FALSE(ListAnswers(child.port(), 1s));  // the same peer, at its share
    silent.CloseAll();
    EXPECT_TRUE(WaitFor([&] { return child.Held() == 0; }, 10s)) << child.Held();
    EXPECT_TRUE(ListAnswers(child.port(), 20s));
  }
}

// A client that keeps going back below its share and over it again (all its
// connections closed, then more than its share opened, ten times) costs one
// log line, not one per round; the cap likewise.
TEST(ConnectionListener, ChurnAtTheShareLogsOneLine) {
  zn_test::RaiseDescriptorLimit();
  {
    Child child(64, 600s, 600s);
    ASSERT_GT(child.port(), 0);
    const std::string me = "local user " + std::to_string(::geteuid());
    for (int round = 0; round < 10; ++round) {
      zn_test::SilentConnections silent(child.port(), child.share() + 3, Silence::kAfterPreface);
      EXPECT_TRUE(silent.WaitClosedByService(3, 20s)) << silent.ClosedByService();
      silent.CloseAll();
      EXPECT_TRUE(WaitFor([&] { return child.HeldBy(me) == 0; }, 20s)) << child.HeldBy(me);
    }
  }
  const std::string log = zn_test::ReadFile("child.err");
  EXPECT_EQ(zn_test::CountOf(log, "holds its share"), 1) << log;
  EXPECT_EQ(zn_test::CountOf(log, "Connections on "), 1) << log;
}

// Connections of several local users: each holds at most its share; while
// one holds its whole share another user's client is answered every time;
// once two users' shares fill the places, a third user's connections take
// places from the largest holders (it is below its fair part), so a fourth
// user is answered too; the places of a user's ended connections come back.
TEST(ConnectionListener, SharesOfSeveralUsersAndTheCap) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  zn_test::RaiseDescriptorLimit();
  Child child(64, 600s, 600s);
  ASSERT_GT(child.port(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(child.port());
  zn_test::SilentConnections mine(child.port(), child.share() + 5, Silence::kAfterPreface);
  EXPECT_TRUE(mine.WaitClosedByService(5, 20s)) << mine.ClosedByService();
  std::string out;
  // Another user than those below: the places of its ended connections are
  // seen free only at the next look.
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "list", target, 5, &out), 0) << out;
  {
    zn_test::HoldingPeer other(PEER_CLIENT_PATH, zn_test::kOtherUser, "silent", child.port(), child.share() + 5);
    ASSERT_EQ(other.Opened(), child.share() + 5);
    EXPECT_TRUE(other.WaitClosedByService(5, 20s)) << other.ClosedByService();
    EXPECT_TRUE(WaitFor([&] { return child.Held() == 2 * child.share(); }, 20s)) << child.Held();
    // Four at once: as many places as others give up before they have
    // closed them (a quarter of the 16 descriptors left beside the cap).
    zn_test::HoldingPeer third(PEER_CLIENT_PATH, zn_test::kThirdUser, "silent", child.port(), 4);
    ASSERT_EQ(third.Opened(), 4);
    // All four kept: each a free place or one given up by the largest holder.
    EXPECT_TRUE(WaitFor([&] { return child.HeldBy("local user " + std::to_string(zn_test::kThirdUser)) == 4; }, 20s));
    EXPECT_TRUE(WaitFor([&] { return child.Held() == child.cap(); }, 20s)) << child.Held();
    EXPECT_EQ(third.ClosedByService(), 0);
    const int free = child.cap() - 2 * child.share();  // 0 or 1
    EXPECT_TRUE(zn_test::WaitForCount([&] { return mine.ClosedByService() + other.ClosedByService(); }, 10 + 4 - free, 20s));
    EXPECT_EQ(mine.ClosedByService() + other.ClosedByService(), 10 + 4 - free);
    // A user that holds nothing, at the cap.
    EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "list", target, 5, &out), 0) << out;
  }
  const int kept = child.share() + 5 - mine.ClosedByService();
  EXPECT_TRUE(WaitFor([&] { return child.Held() == kept; }, 10s)) << child.Held() << " " << kept;
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "list", target, 5, &out), 0) << out;
}

// The order in which a peer's connections end: the indices of count
// connections, in closing order, in a few rounds (the service looks between
// rounds, so that ended connections lie before and after open ones).
struct CloseOrder {
  const char* name;
  std::function<std::vector<std::vector<size_t>>(size_t count)> rounds;
};

// Whatever the order in which a peer's connections end, in their handshake or
// handed to gRPC, its count comes back to zero and it holds its whole share
// again at once.
TEST(ConnectionListener, ClosesInAnyOrderLeaveNoCount) {
  zn_test::RaiseDescriptorLimit();
  const std::vector<CloseOrder> orders = {
      {"every other one first",
       [](size_t n) {
         std::vector<std::vector<size_t>> r(2);
         for (size_t i = 0; i < n; ++i) r[i % 2].push_back(i);
         return r;
       }},
      {"last first",
       [](size_t n) {
         std::vector<std::vector<size_t>> r(3);
         for (size_t i = n; i-- > 0;) r[(n - 1 - i) * 3 / n].push_back(i);
         return r;
       }},
      {"random",
       [](size_t n) {
         std::vector<size_t> all(n);
         for (size_t i = 0; i < n; ++i) all[i] = i;
         std::mt19937 random(std::random_device{}());
         std::shuffle(all.begin(), all.end(), random);
         std::vector<std::vector<size_t>> r(4);
         for (size_t i = 0; i < n; ++i) r[i * 4 / n].push_back(all[i]);
         return r;
       }},
  };
  const std::string me = "local user " + std::to_string(::geteuid());
  for (const Silence kind : {Silence::kAfterPreface, Silence::kNoPreface}) {
    for (const CloseOrder& order : orders) {
      SCOPED_TRACE(std::string(zn_test::SilenceName(kind)) + ", " + order.name);
      Child child(64, 600s, 600s);
      ASSERT_GT(child.port(), 0);
      for (int pass = 0; pass < 2; ++pass) {
        zn_test::SilentConnections silent(child.port(), child.share(), kind);
        ASSERT_EQ(silent.Opened(), child.share());
        EXPECT_TRUE(WaitFor([&] { return child.HeldBy(me) == child.share(); }, 20s)) << child.HeldBy(me);
        EXPECT_EQ(silent.ClosedByService(), 0) << "pass " << pass;
        int closed = 0;
        for (const auto& round : order.rounds(static_cast<size_t>(child.share()))) {
          for (size_t i : round) silent.Close(i);
          closed += static_cast<int>(round.size());
          EXPECT_TRUE(WaitFor([&] { return child.HeldBy(me) == child.share() - closed; }, 20s))
              << child.HeldBy(me) << " after " << closed;
        }
        EXPECT_EQ(child.HeldBy(me), 0);
        EXPECT_EQ(child.Held(), 0);
      }
      EXPECT_TRUE(ListAnswers(child.port(), 20s));
    }
  }
}

// An ordinary client: two threads making short calls one after another,
// each on a channel (a connection) of its own, none waiting for a connection
// that is not ready (the common limit of 1024 descriptors: a client's
// closed channels linger a moment, a few dozen at this pace). Every call is
// answered, many times the share.
TEST(ConnectionListener, ShortCallsOnFreshChannelsAreNeverRefused) {
  zn_test::RaiseDescriptorLimit();
  Child child(1024, 600s, 600s);
  ASSERT_GT(child.port(), 0);
  constexpr int kCalls = 1500;  // each thread
  std::atomic<int> refused{0};
  auto calls = [&] {
    for (int i = 0; i < kCalls; ++i) {
      auto stub = ::dms::DMSService::NewStub(NewChannel(child.port()));
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 20s);
      ::dms::DMSGetVeskReply reply;
      if (!stub->GetVeskList(&context, ::dms::DMSGetVeskRequest(), &reply).ok()) refused.fetch_add(1);
    }
  };
  std::thread one(calls), two(calls);
  one.join();
  two.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return child.Held() == 0; }, 20s)) << child.Held();
  EXPECT_EQ(child.HeldBy("local user " + std::to_string(::geteuid())), 0);
}

// How many local users flood, whether the kernel's socket table may be
// asked, and whether each flooder's socket is bound to the loopback device
// and to a source address of its own in 127/8 (which any user may do).
struct Flood {
  int users;
  bool sock_diag;
  bool bound;
};

using zn_test::kAnswerMs;

// A call answered within a second (kAnswerMs), as uid, on a connection of
// its own.
bool AnsweredWithinASecond(int uid, const std::string& target, std::string* out) {
  const int code = zn_test::RunPeerClient(PEER_CLIENT_PATH, uid, "list", target, 1, out, kAnswerMs);
  *out += "exit " + std::to_string(code);
  return code == 0;
}

// While local users each open far more connections than the places (made no
// call), and a user doing real work holds two heartbeat streams with device
// memory on connections of their own: the worker keeps its streams, its
// memory and its calls throughout; every place is held (the test's own user
// takes what the flooders leave), and yet a user that holds nothing is
// answered within a second every time it asks, each time on a new
// connection, and so is another. The flooders are told apart also where the
// socket table cannot be asked, and however their sockets are bound (never
// one peer per address). Each flooder costs at most a line of its own for
// its share and one for giving up places, however many of its connections
// were closed, and the cap a line.
TEST(ConnectionListener, FloodsLeaveRoomForAPeerThatHoldsNothing) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  zn_test::RaiseDescriptorLimit();
  constexpr int kFirstFlooder = 65400;
  // More than a flooder holds once sixteen share the places: the largest
  // holder, whose connections all carry state.
  constexpr int kWorkerStreams = 8;
  const std::string unknown = zn::rpc::UnknownLocalPeer().name();
  for (const Flood flood : {Flood{2, true, false}, Flood{4, true, false}, Flood{16, true, false},
                            Flood{2, false, false}, Flood{16, false, false}, Flood{1, true, true},
                            Flood{1, false, true}, Flood{3, true, true}}) {
    SCOPED_TRACE(std::to_string(flood.users) + " users" + (flood.sock_diag ? "" : ", no sock_diag") +
                 (flood.bound ? ", bound to lo and 127/8 addresses" : ""));
    {
      // 160 descriptors: beside the cap's connections, the connections
      // being taken or closed and gRPC's, the reserve holds the heartbeat
      // service's own files (the emulated die's device memory among them),
      // which at 128 left it a handful of descriptors at the cap.
      Child child(160, 600s, 600s, !flood.sock_diag, /*heartbeat=*/true);
      ASSERT_GT(child.port(), 0);
      const std::string target = "127.0.0.1:" + std::to_string(child.port());
      zn_test::HoldingPeer worker(PEER_CLIENT_PATH, zn_test::kThirdUser, "work", child.port(), kWorkerStreams);
      ASSERT_EQ(worker.Opened(), kWorkerStreams);
      std::vector<std::unique_ptr<zn_test::HoldingPeer>> flooders;
      for (int u = 0; u < flood.users; ++u) {
        flooders.push_back(std::make_unique<zn_test::HoldingPeer>(
            PEER_CLIENT_PATH, kFirstFlooder + u, flood.bound ? "bound" : "silent", child.port(), child.cap()));
        ASSERT_EQ(flooders.back()->Opened(), child.cap());
      }
      const int filled = std::min(child.cap(), flood.users * child.share() + kWorkerStreams);
      auto flooders_closed = [&] {
        int c = 0;
        for (auto& f : flooders) c += f->ClosedByService();
        return c;
      };
      // Places change hands only as fast as the connections given up close,
      // which a loaded machine under a sanitizer makes slow: the bounds are
      // for an end at all, not for speed.
      EXPECT_TRUE(WaitFor([&] { return child.Held() == filled; }, 60s)) << child.Held();
      EXPECT_TRUE(zn_test::WaitForCount(flooders_closed, flood.users * child.cap() - (filled - kWorkerStreams), 60s));
      // Every place held: a newcomer gets in only by another giving way.
      zn_test::SilentConnections mine(child.port(), child.cap() - child.Held(), Silence::kAfterPreface);
      EXPECT_TRUE(WaitFor([&] { return child.Held() == child.cap(); }, 60s)) << child.Held();
      for (int u = 0; u < flood.users; ++u) {
        const int held = child.HeldBy("local user " + std::to_string(kFirstFlooder + u));
        EXPECT_GE(held, 1) << u;
        EXPECT_LE(held, child.share()) << u;
      }
      EXPECT_EQ(child.HeldBy(unknown), 0);
      EXPECT_EQ(child.HeldBy("local user " + std::to_string(zn_test::kThirdUser)), kWorkerStreams);
      std::string out;
      for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(AnsweredWithinASecond(zn_test::kFourthUser, target, &out)) << out;
        EXPECT_TRUE(AnsweredWithinASecond(zn_test::kOtherUser, target, &out)) << out;
        // Its streams still registered, its memory calls answered under them.
        EXPECT_EQ(worker.ClosedByService(), 0) << round;
      }
      EXPECT_GE(flooders_closed(), flood.users * child.cap() - (filled - kWorkerStreams));
    }
    const std::string log = zn_test::ReadFile("child.err");
    const int lines = zn_test::CountOf(log, "Connections on ");
    EXPECT_GE(lines, 1) << log;
    EXPECT_LE(lines, 2 * flood.users + 4) << log;
  }
}

// Where neither the kernel's socket table nor its TCP tables name a local
// client's owner, its connections fall into the one bucket of unknown owners,
// which holds an eighth of a share: the next ones are closed, and the line
// names the bucket's own figure, not a peer's share.
TEST(ConnectionListener, UnknownOwnersAtTheirShareAreNamedWithItsFigure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: /proc/net is hidden in a mount namespace";
  zn_test::RaiseDescriptorLimit();
  Child child(256, 600s, 600s, /*no_sock_diag=*/true, false, {}, false, /*no_tables=*/true);
  if (!child.skipped().empty()) GTEST_SKIP() << child.skipped();
  ASSERT_GT(child.port(), 0);
  const std::string unknown = zn::rpc::UnknownLocalPeer().name();
  const int bucket = zn::rpc::UnknownShareOf(child.share());
  ASSERT_LT(bucket, child.share());
  const int beyond = 3;
  zn_test::SilentConnections silent(child.port(), bucket + beyond, Silence::kAfterPreface);
  ASSERT_EQ(silent.Opened(), bucket + beyond);
  EXPECT_TRUE(WaitFor([&] { return silent.ClosedByService() == beyond; }, 20s)) << silent.ClosedByService();
  EXPECT_EQ(child.HeldBy(unknown), bucket);
  EXPECT_EQ(child.HeldBy("local user " + std::to_string(::geteuid())), 0);
  const std::string line = unknown + " holds its share of " + std::to_string(bucket) + " connections";
  EXPECT_TRUE(WaitFor([&] { return zn_test::ReadFile("child.err").find(line) != std::string::npos; }, 20s))
      << line << "\n" << zn_test::ReadFile("child.err");
}

// However a local client's socket is bound (to the loopback device, to a
// source address of 127/8 of its own), its connections are its user's, where
// the kernel's socket table may be asked and where only its tables can be
// read: never one peer per address, never the bucket of unknown owners.
TEST(ConnectionListener, BoundSocketsCountAsTheirUser) {
  zn_test::RaiseDescriptorLimit();
  const std::string me = "local user " + std::to_string(::geteuid());
  for (const bool sock_diag : {true, false}) {
    for (const zn_test::Binding binding : {zn_test::Binding::kNone, zn_test::Binding::kDeviceAndSource}) {
      SCOPED_TRACE(std::string(sock_diag ? "sock_diag" : "tables") +
                   (binding == zn_test::Binding::kNone ? "" : ", bound to lo and 127/8 addresses"));
      Child child(64, 600s, 600s, !sock_diag);
      ASSERT_GT(child.port(), 0);
      const int count = child.share() - 1;
      zn_test::SilentConnections silent(child.port(), count, Silence::kAfterPreface, binding);
      ASSERT_EQ(silent.Opened(), count);
      EXPECT_TRUE(WaitFor([&] { return child.HeldBy(me) == count; }, 20s)) << child.HeldBy(me);
      EXPECT_EQ(child.HeldBy(zn::rpc::UnknownLocalPeer().name()), 0);
      EXPECT_EQ(child.HeldBy("network 127.1.0.0/16"), 0);
      EXPECT_EQ(silent.ClosedByService(), 0);
    }
  }
}

// The same for a socket bound to another device of this machine that
// connects to that device's own address (the traffic still runs over
// loopback): its user's, where the machine has such an address.
TEST(ConnectionListener, SocketsBoundToAnotherDeviceCountAsTheirUser) {
  std::string device;
  in_addr own{};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i != nullptr && device.empty(); i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) != 0 ||
          (i->ifa_flags & IFF_UP) == 0) {
        continue;
      }
      device = i->ifa_name;
      own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    }
    ::freeifaddrs(list);
  }
  if (device.empty()) GTEST_SKIP() << "no IPv4 address of this machine beside loopback";
  zn_test::RaiseDescriptorLimit();
  const std::string me = "local user " + std::to_string(::geteuid());
  for (const bool sock_diag : {true, false}) {
    SCOPED_TRACE(std::string(sock_diag ? "sock_diag" : "tables") + ", bound to " + device);
    Child child(64, 600s, 600s, !sock_diag, false, {}, /*wildcard=*/true);
    ASSERT_GT(child.port(), 0);
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = own;
      to.sin_port = htons(static_cast<uint16_t>(child.port()));
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size() + 1)) !=
          0) {
        for (int f : fds) ::close(f);
        GTEST_SKIP() << "cannot bind a socket to " << device;
      }
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
      const std::string handshake = zn_test::Http2ClientHandshake();
      ASSERT_EQ(::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL), ssize_t(handshake.size()));
    }
    EXPECT_TRUE(WaitFor([&] { return child.HeldBy(me) == 3; }, 20s)) << child.HeldBy(me);
    for (int fd : fds) ::close(fd);
  }
}

// Milliseconds a list call as uid took on a connection of its own (the
// client's start included), or -1 when it was not answered within 30 s.
long AnswerMs(int uid, const std::string& target, std::string* out) {
  const auto start = std::chrono::steady_clock::now();
  const int code = zn_test::RunPeerClient(PEER_CLIENT_PATH, uid, "list", target, 1, out, 30000);
  const auto took = std::chrono::steady_clock::now() - start;
  *out += "exit " + std::to_string(code);
  return code == 0 ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) : -1;
}

long Median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// Where the kernel's socket table cannot be asked, a local user that
// connects and resets as fast as it can slows only itself, and the churn's
// connections (gone before they are named) never make the tables be read
// again: another user is answered every time, and its calls take no more
// than a second longer (kAnswerMs) than the same calls, in the same rounds,
// to a peer listener that nobody churns, in the median of the rounds. The
// peer bears the same load of the machine, so a loaded machine slows both
// (a bare bound of a second failed on a loaded machine of two processors);
// a listener that named the churn's connections would fall behind them, and
// a newcomer's connection would wait out the retransmission of its SYN.
TEST(ConnectionListener, ChurnWithoutSockDiagSlowsOnlyTheChurner) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  zn_test::RaiseDescriptorLimit();
  Child child(1024, 600s, 600s, /*no_sock_diag=*/true);
  ASSERT_GT(child.port(), 0);
  Child peer(1024, 600s, 600s, /*no_sock_diag=*/true);
  ASSERT_GT(peer.port(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(child.port());
  const std::string quiet = "127.0.0.1:" + std::to_string(peer.port());
  std::vector<std::unique_ptr<zn_test::HoldingPeer>> churners;
  for (int i = 0; i < 2; ++i) {
    churners.push_back(std::make_unique<zn_test::HoldingPeer>(PEER_CLIENT_PATH, zn_test::kOtherUser, "churn",
                                                              child.port(), 1));
    ASSERT_EQ(churners.back()->Opened(), 1);
  }
  std::vector<long> churned_ms, quiet_ms;
  std::string out, report;
  for (int round = 0; round < 11; ++round) {
    // Side by side, in turns: neither gets the quieter moments of the machine.
    for (int k = 0; k < 2; ++k) {
      const bool churned = (round + k) % 2 == 0;
      const long ms = AnswerMs(zn_test::kFourthUser, churned ? target : quiet, &out);
      EXPECT_GE(ms, 0) << round << (churned ? " churned " : " quiet ") << out;
      (churned ? churned_ms : quiet_ms).push_back(ms);
      report += (churned ? " churned " : " quiet ") + std::to_string(ms);
    }
  }
  EXPECT_LE(Median(churned_ms), Median(quiet_ms) + kAnswerMs) << "ms:" << report;
  churners.clear();
  EXPECT_TRUE(ListAnswers(child.port(), 20s));
}

// Runs argv (a program's full path first) and waits; its exit code, -1
// when it could not run.
int RunCommand(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? zn_test::WaitExit(pid) : -1;
}

// Two network namespaces of their own joined by a veth pair, made with ip(8)
// (root only) and removed again at the end: the server's and the clients'.
// Each end gets its addresses (`server_addrs`, `client_addrs`), the server
// its routes through the clients' end (prefix, gateway), and the clients'
// end the many source addresses of a flood, as ip -batch lines written by
// `client_batch` for that end's device name.
struct NamespaceLayout {
  std::vector<std::string> server_addrs, client_addrs;
  std::vector<std::pair<std::string, std::string>> server_routes;
  std::function<void(std::ostream&, const std::string& device)> client_batch;
};

class NamespacePair {
 public:
  static constexpr char kIp[] = "/usr/sbin/ip";
  explicit NamespacePair(const NamespaceLayout& layout) {
    const std::string tag = std::to_string(::getpid());
    server_ = "znsrv" + tag;
    clients_ = "zncli" + tag;
    const std::string a = "zna" + tag, b = "znb" + tag;
    if (::access(kIp, X_OK) != 0 || RunCommand({kIp, "netns", "add", server_}) != 0) return;
    made_ = 1;
    if (RunCommand({kIp, "netns", "add", clients_}) != 0) return;
    made_ = 2;
    {
      std::ofstream batch("addresses.ip");
      layout.client_batch(batch, b);
    }
    ok_ = RunCommand({kIp, "link", "add", a, "netns", server_, "type", "veth", "peer", "name", b, "netns",
                      clients_}) == 0 &&
          RunCommand({kIp, "-n", server_, "link", "set", "lo", "up"}) == 0 &&
          RunCommand({kIp, "-n", clients_, "link", "set", "lo", "up"}) == 0 &&
          AddAddresses(server_, a, layout.server_addrs) && AddAddresses(clients_, b, layout.client_addrs) &&
          RunCommand({kIp, "-n", server_, "link", "set", a, "up"}) == 0 &&
          RunCommand({kIp, "-n", clients_, "link", "set", b, "up"}) == 0;
    for (const auto& route : layout.server_routes) {
      if (!ok_) break;
      const char* family = route.first.find(':') != std::string::npos ? "-6" : "-4";
      ok_ = RunCommand({kIp, "-n", server_, family, "route", "add", route.first, "via", route.second}) == 0;
    }
    ok_ = ok_ && RunCommand({kIp, "-n", clients_, "-batch", "addresses.ip"}) == 0;
  }
  ~NamespacePair() {
    if (made_ >= 2) RunCommand({kIp, "netns", "del", clients_});
    if (made_ >= 1) RunCommand({kIp, "netns", "del", server_});
  }
  bool ok() const { return ok_; }
  std::vector<std::string> InServer() const { return {kIp, "netns", "exec", server_}; }
  std::vector<std::string> InClients() const { return {kIp, "netns", "exec", clients_}; }

 private:
  // IPv6 addresses skip duplicate detection, so that they answer at once.
  static bool AddAddresses(const std::string& ns, const std::string& device, const std::vector<std::string>& addrs) {
    for (const auto& addr : addrs) {
      std::vector<std::string> argv = {kIp, "-n", ns, "addr", "add", addr, "dev", device};
      if (addr.find(':') != std::string::npos) argv.push_back("nodad");
      if (RunCommand(argv) != 0) return false;
    }
    return true;
  }
  std::string server_, clients_;
  int made_ = 0;
  bool ok_ = false;
};

// The server with fd00::1/64 and a route to 2001:db8::/31 through the
// clients, which have fd00::2/64, `sources` addresses 2001:db8:1:i::1/64 (i
// from 1), each of a /64 of its own in one /48, and 2001:db9::1/64.
NamespaceLayout SpreadNetworks(int sources) {
  NamespaceLayout layout;
  layout.server_addrs = {"fd00::1/64"};
  layout.client_addrs = {"fd00::2/64"};
  layout.server_routes = {{"2001:db8::/31", "fd00::2"}};
  layout.client_batch = [sources](std::ostream& batch, const std::string& b) {
    for (int i = 1; i <= sources; ++i) {
      char line[96];
      std::snprintf(line, sizeof line, "addr add 2001:db8:1:%x::1/64 dev %s nodad\n", i, b.c_str());
      batch << line;
    }
    batch << "addr add 2001:db9::1/64 dev " << b << " nodad\n";
  };
  return layout;
}

// A network with one address in each of many IPv6 /64s of one /48 (far
// more than the places) holds no more than one network's share, however
// many /64s it uses; with every other place held too, a far client of
// another network gets a place of its own at once and a local user that
// holds nothing is answered within a second.
TEST(ConnectionListener, ManyNetworksOfOneSiteShareAsOne) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  zn_test::RaiseDescriptorLimit();
  constexpr int kSources = 200;
  NamespacePair net(SpreadNetworks(kSources));
  if (!net.ok()) GTEST_SKIP() << "no network namespaces with a veth pair here";
  Child child(128, 600s, 600s, false, false, net.InServer());
  ASSERT_GT(child.port(), 0);
  ASSERT_LT(child.cap(), kSources);
  const std::string far = "[fd00::1]:" + std::to_string(child.port());
  const std::string local = "127.0.0.1:" + std::to_string(child.port());
  zn_test::HoldingPeer site(PEER_CLIENT_PATH, 65400, "spread", far, kSources, net.InClients());
  ASSERT_EQ(site.Opened(), kSources);
  EXPECT_TRUE(WaitFor([&] { return child.Held() == child.share(); }, 60s)) << child.Held();
  EXPECT_EQ(child.HeldBy("network 2001:db8::/32"), child.share());
  EXPECT_EQ(child.HeldBy("network 2001:db8:1::/48"), child.share());
  EXPECT_EQ(child.HeldBy("address 2001:db8:1:1::/64"), 1);
  EXPECT_TRUE(zn_test::WaitForCount([&] { return site.ClosedByService(); }, kSources - child.share(), 60s));
  // Every other place held by two local users (one may hold only a share).
  const int rest = child.cap() - child.Held();
  zn_test::HoldingPeer filler(PEER_CLIENT_PATH, 65401, "silent", local, (rest + 1) / 2, net.InServer());
  zn_test::HoldingPeer filler2(PEER_CLIENT_PATH, 65403, "silent", local, std::max(1, rest / 2), net.InServer());
  EXPECT_TRUE(WaitFor([&] { return child.Held() == child.cap(); }, 60s)) << child.Held();
  zn_test::HoldingPeer stranger(PEER_CLIENT_PATH, 65402, "stranger", far, 1, net.InClients());
  ASSERT_EQ(stranger.Opened(), 1);
  EXPECT_TRUE(WaitFor([&] { return child.HeldBy("address 2001:db9::/64") == 1; }, 20s));
  EXPECT_EQ(stranger.ClosedByService(), 0);
  std::string out;
  for (int round = 0; round < 3; ++round) {
    const int code = zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "list", local, 1, &out,
                                            kAnswerMs, net.InServer());
    EXPECT_EQ(code, 0) << out;
  }
  EXPECT_LE(child.HeldBy("network 2001:db8::/32"), child.share());
}

// For floods from the sites of one network: the server with fd77::1/64 and
// 10.77.0.1/24 and routes to fd78::/15 and 10.78.0.0/15 through the clients,
// which have fd77::2/64 and 10.77.0.2/24, `sources6` addresses fd78:0:0:i::1
// (i from 1: a /64 each, all of one /48), `sources4` addresses 10.78.c.d (50
// of each /24 of one /16, as zn_peer_client's flood4 takes them), and
// newcomer6 and newcomer4 (when given), which the clients' own calls to the
// server's addresses take as their source.
NamespaceLayout SiteNetworks(int sources6, int sources4, const std::string& newcomer6, const std::string& newcomer4) {
  NamespaceLayout layout;
  layout.server_addrs = {"fd77::1/64", "10.77.0.1/24"};
  layout.client_addrs = {"fd77::2/64", "10.77.0.2/24"};
  layout.server_routes = {{"fd78::/15", "fd77::2"}, {"10.78.0.0/15", "10.77.0.2"}};
  layout.client_batch = [=](std::ostream& batch, const std::string& b) {
    for (int i = 1; i <= sources6; ++i) {
      char line[96];
      std::snprintf(line, sizeof line, "addr add fd78:0:0:%x::1/64 dev %s nodad\n", i, b.c_str());
      batch << line;
    }
    for (int i = 0; i < sources4; ++i) {
      batch << "addr add 10.78." << i / 50 << "." << 1 + i % 50 << "/32 dev " << b << "\n";
    }
    if (!newcomer6.empty()) {
      batch << "addr add " << newcomer6 << "/128 dev " << b << " nodad\n";
      batch << "route add fd77::1/128 dev " << b << " src " << newcomer6 << "\n";
    }
    if (!newcomer4.empty()) {
      batch << "addr add " << newcomer4 << "/32 dev " << b << "\n";
      batch << "route add 10.77.0.1/32 dev " << b << " src " << newcomer4 << "\n";
    }
  };
  return layout;
}

// One site of a network floods (an IPv6 /48 from one address in each of
// many /64s; an IPv4 /24 and its neighbours from many addresses of several
// /24s of one /16, met as IPv4-mapped on the dual-stack wildcard), each
// address holding one connection and opening it again at once when it is
// closed, until the network holds its share: a newcomer of another site of
// the same network is answered within a second, time after time, by a place
// that a flooding site gives up; the network never holds more than its share.
TEST(ConnectionListener, ASiteAtItsNetworksShareLeavesRoomForItsOtherSites) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  zn_test::RaiseDescriptorLimit();
  constexpr int kSources6 = 120;
  constexpr int kSources4 = 150;  // three /24s
  NamespacePair net(SiteNetworks(kSources6, kSources4, "fd78:0:1::2", "10.78.200.1"));
  if (!net.ok()) GTEST_SKIP() << "no network namespaces with a veth pair here";
  Child child(128, 600s, 600s, false, false, net.InServer());
  ASSERT_GT(child.port(), 0);
  ASSERT_LT(child.share(), kSources6);
  ASSERT_LT(child.share(), kSources4);
  struct Flood {
    const char* kind;
    std::string target;
    int sources;
    std::string network;
    std::string newcomer;  // its site
  };
  const std::string port = std::to_string(child.port());
  for (const Flood& flood : {Flood{"flood6", "[fd77::1]:" + port, kSources6, "network fd78::/32",
                                   "network fd78:0:1::/48"},
                             Flood{"flood4", "10.77.0.1:" + port, kSources4, "network 10.78.0.0/16",
                                   "network 10.78.200.0/24"}}) {
    SCOPED_TRACE(flood.kind);
    zn_test::HoldingPeer site(PEER_CLIENT_PATH, 65400, flood.kind, flood.target, flood.sources, net.InClients());
    ASSERT_EQ(site.Opened(), flood.sources);
    EXPECT_TRUE(WaitFor([&] { return child.HeldBy(flood.network) == child.share(); }, 60s))
        << child.HeldBy(flood.network);
    EXPECT_TRUE(site.WaitClosedByService(flood.sources - child.share(), 60s));
    std::string out;
    for (int round = 0; round < 3; ++round) {
      const int code = zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "list", flood.target, 1, &out,
                                              kAnswerMs, net.InClients());
      EXPECT_EQ(code, 0) << round << ": " << out;
      EXPECT_LE(child.HeldBy(flood.network), child.share());
    }
    site.Close();
    EXPECT_TRUE(WaitFor([&] { return child.HeldBy(flood.network) == 0; }, 60s)) << child.HeldBy(flood.network);
  }
  const std::string log = zn_test::ReadFile("child.err");
  // The lines name the group at its share with its own share: the flood's
  // site refused, and the network inside which it gives way.
  EXPECT_NE(log.find("network fd78::/48 holds its share of " + std::to_string(child.share()) + " connections"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("network fd78::/32 is at its share of " + std::to_string(child.share()) + " connections"),
            std::string::npos)
      << log;
}

// Heartbeat streams are shared by the same groups as connections, each
// level with a part larger than the part of any group inside it: a site
// registering one stream from each of more /64s than there are streams
// holds its site's part, and keeps them; then a newcomer of another site of
// the same network registers, and so do a local client and a client of
// another network.
TEST(ConnectionListener, HeartbeatStreamsOfOneSiteLeaveRoomForOthers) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  zn_test::RaiseDescriptorLimit();
  constexpr int kSources = runtime::dms::DMSHeartbeatServer::kDefaultMaxStreams + 6;
  NamespaceLayout layout = SiteNetworks(kSources, 0, "fd79::2", "");
  layout.client_batch = [batch = layout.client_batch](std::ostream& out, const std::string& b) {
    batch(out, b);
    out << "addr add fd78:0:1::2/128 dev " << b << " nodad\n";
  };
  NamespacePair net(layout);
  if (!net.ok()) GTEST_SKIP() << "no network namespaces with a veth pair here";
  Child child(256, 600s, 600s, false, /*heartbeat=*/true, net.InServer(), false, false, /*fit=*/true);
  ASSERT_GT(child.port(), 0);
  ASSERT_LT(child.streams(), kSources);
  const std::string port = std::to_string(child.port());
  const std::string far = "[fd77::1]:" + port;
  const int site_part = runtime::dms::DMSHeartbeatServer::GroupMayHold(child.streams(), 4);
  zn_test::HoldingPeer site(PEER_CLIENT_PATH, 65400, "hold6", far, kSources, net.InClients());
  EXPECT_EQ(site.Opened(), site_part);
  EXPECT_GT(site_part, runtime::dms::DMSHeartbeatServer::OnePeerMayHold(child.streams()));
  std::string out;
  // Another site of the same network, within a second.
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kThirdUser, "register@fd78:0:1::2", far, 1, &out,
                                   kAnswerMs, net.InClients()),
            0)
      << out;
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "register", "127.0.0.1:" + port, 1, &out,
                                   kAnswerMs, net.InServer()),
            0)
      << out;
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kOtherUser, "register", far, 1, &out, kAnswerMs,
                                   net.InClients()),
            0)
      << out;
  // The site's streams, registered, are still there.
  EXPECT_EQ(child.HeldBy("network fd78::/48"), site_part);
  site.Close();
  const std::string log = zn_test::ReadFile("child.err");
  EXPECT_NE(log.find("Too many heartbeat streams of network fd78::/48 (" + std::to_string(site_part) + " open)"),
            std::string::npos)
      << log;
}

// The server with fd77::1/64 and a route to fd01::/16 through the clients,
// which have fd77::2/64 and `networks` addresses fd01:i::1 (i from 1), each
// of an IPv6 /32 of its own, as zn_peer_client's nets6 and holdnets6 take
// them.
NamespaceLayout ManyNetworks(int networks) {
  NamespaceLayout layout;
  layout.server_addrs = {"fd77::1/64"};
  layout.client_addrs = {"fd77::2/64"};
  layout.server_routes = {{"fd01::/16", "fd77::2"}};
  layout.client_batch = [networks](std::ostream& batch, const std::string& b) {
    for (int i = 1; i <= networks; ++i) {
      char line[96];
      std::snprintf(line, sizeof line, "addr add fd01:%x::1/128 dev %s nodad\n", i, b.c_str());
      batch << line;
    }
  };
  return layout;
}

// Remote peers of more networks than there are places, each holding one
// connection and opening it again at once when it is closed, take every
// place while no local client wants one; then a local client of root, and
// one of another user, are answered within a second, time after time, by
// places the remote side gives up (no single server can keep room for a
// newcomer of yet another network there, but this machine's own clients
// are not one of those networks).
TEST(ConnectionListener, RemotePeersOfManyNetworksLeaveRoomForLocalClients) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  zn_test::RaiseDescriptorLimit();
  constexpr int kNetworks = 200;
  NamespacePair net(ManyNetworks(kNetworks));
  if (!net.ok()) GTEST_SKIP() << "no network namespaces with a veth pair here";
  Child child(128, 600s, 600s, false, false, net.InServer());
  ASSERT_GT(child.port(), 0);
  ASSERT_LT(child.cap(), kNetworks);
  const std::string port = std::to_string(child.port());
  zn_test::HoldingPeer remote(PEER_CLIENT_PATH, 65400, "nets6", "[fd77::1]:" + port, kNetworks, net.InClients());
  ASSERT_EQ(remote.Opened(), kNetworks);
  EXPECT_TRUE(WaitFor([&] { return child.HeldBy("remote peers") == child.cap(); }, 60s))
      << child.HeldBy("remote peers");
  EXPECT_TRUE(remote.WaitClosedByService(kNetworks - child.cap(), 60s));
  std::string out;
  for (int round = 0; round < 3; ++round) {
    for (const int uid : {0, zn_test::kFourthUser}) {
      const int code = zn_test::RunPeerClient(PEER_CLIENT_PATH, uid, "list", "127.0.0.1:" + port, 1, &out, kAnswerMs,
                                              net.InServer());
      EXPECT_EQ(code, 0) << "round " << round << ", user " << uid << ": " << out;
    }
    EXPECT_LE(child.HeldBy("network fd01:1::/32"), 1);
  }
  remote.Close();
}

// The same for heartbeat streams, which never end to make room: remote
// peers of more networks than there are streams, one stream each, register
// the remote side's part (which always leaves as many free as it holds) and
// keep them; a local client of root and one of another user register at
// once, and a client of yet another network is refused with the side's
// figure.
TEST(ConnectionListener, HeartbeatStreamsOfManyNetworksLeaveRoomForLocalClients) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  zn_test::RaiseDescriptorLimit();
  constexpr int kNetworks = runtime::dms::DMSHeartbeatServer::kDefaultMaxStreams + 6;
  NamespacePair net(ManyNetworks(kNetworks + 1));
  if (!net.ok()) GTEST_SKIP() << "no network namespaces with a veth pair here";
  Child child(256, 600s, 600s, false, /*heartbeat=*/true, net.InServer(), false, false, /*fit=*/true);
  ASSERT_GT(child.port(), 0);
  ASSERT_LT(child.streams(), kNetworks);
  const std::string port = std::to_string(child.port());
  const std::string far = "[fd77::1]:" + port;
  const int remote_part = runtime::dms::DMSHeartbeatServer::GroupMayHold(child.streams(), 1);
  zn_test::HoldingPeer remote(PEER_CLIENT_PATH, 65400, "holdnets6", far, kNetworks, net.InClients());
  EXPECT_EQ(remote.Opened(), remote_part);
  std::string out;
  for (const int uid : {0, zn_test::kFourthUser}) {
    EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, uid, "register", "127.0.0.1:" + port, 1, &out, kAnswerMs,
                                     net.InServer()),
              0)
        << "user " << uid << ": " << out;
  }
  char stranger[64];
  std::snprintf(stranger, sizeof stranger, "register@fd01:%x::1", kNetworks + 1);
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kOtherUser, stranger, far, 1, &out, 0,
                                   net.InClients()),
            1);
  EXPECT_EQ(out, "call 0: 8 Too many heartbeat streams of remote peers (" + std::to_string(remote_part) + " open)\n");
  // The remote streams, registered, are still there.
  EXPECT_EQ(child.HeldBy("remote peers"), remote_part);
  remote.Close();
}

// IPv4 clients through a NAT64/SIIT translator of the well-known prefix
// (64:ff9b::a.b.c.d) are each their IPv4 address: one of them that floods
// holds its own share, as that address would, and another translated
// client is answered within a second, time after time.
TEST(ConnectionListener, TranslatedIPv4ClientsAreTheirOwnPeers) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  zn_test::RaiseDescriptorLimit();
  NamespaceLayout layout;
  layout.server_addrs = {"fd77::1/64"};
  layout.client_addrs = {"fd77::2/64"};
  layout.server_routes = {{"64:ff9b::/96", "fd77::2"}};
  layout.client_batch = [](std::ostream& batch, const std::string& b) {
    batch << "addr add 64:ff9b::a4e:5/128 dev " << b << " nodad\n";       // 10.78.0.5
    batch << "addr add 64:ff9b::c633:6401/128 dev " << b << " nodad\n";   // 198.51.100.1
  };
  NamespacePair net(layout);
  if (!net.ok()) GTEST_SKIP() << "no network namespaces with a veth pair here";
  Child child(128, 600s, 600s, false, false, net.InServer());
  ASSERT_GT(child.port(), 0);
  const std::string far = "[fd77::1]:" + std::to_string(child.port());
  const int flood = 2 * child.cap();
  zn_test::HoldingPeer translated(PEER_CLIENT_PATH, 65400, "nat64", far, flood, net.InClients());
  ASSERT_EQ(translated.Opened(), flood);
  EXPECT_TRUE(WaitFor([&] { return child.HeldBy("address 10.78.0.5") == child.share(); }, 60s))
      << child.HeldBy("address 10.78.0.5");
  EXPECT_TRUE(translated.WaitClosedByService(flood - child.share(), 60s));
  std::string out;
  for (int round = 0; round < 3; ++round) {
    const int code = zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "list@64:ff9b::c633:6401", far, 1,
                                            &out, kAnswerMs, net.InClients());
    EXPECT_EQ(code, 0) << round << ": " << out;
    EXPECT_LE(child.HeldBy("address 10.78.0.5"), child.share());
  }
  translated.Close();
  const std::string log = zn_test::ReadFile("child.err");
  EXPECT_NE(log.find("address 10.78.0.5 holds its share of " + std::to_string(child.share()) + " connections"),
            std::string::npos)
      << log;
}

// A call's connection is named by its peer: the local user that owns the
// client's socket, over IPv4 and IPv6 loopback alike; any other text names
// no connection.
TEST(ConnectionListener, PeerNames) {
  listener_test::Services services;
  zn::rpc::ConnectionListener listener4, listener6;
  std::string error;
  ASSERT_TRUE(listener4.Listen("127.0.0.1", "0", &error)) << error;
  const bool ipv6 = listener6.Listen("::1", std::to_string(listener4.Port()), &error);
  auto server = services.Start(ConnectionBounds());
  ASSERT_TRUE(server);
  listener4.Serve(server.get());
  if (ipv6) listener6.Serve(server.get());
  const std::string me = "local user " + std::to_string(::geteuid());
  EXPECT_TRUE(ListAnswers(listener4.Port(), 20s));
  EXPECT_EQ(services.list.LastPeer(), me);
  if (ipv6) {
    auto stub = ::dms::DMSService::NewStub(
        grpc::CreateChannel("[::1]:" + std::to_string(listener4.Port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    ::dms::DMSGetVeskReply reply;
    EXPECT_TRUE(stub->GetVeskList(&context, ::dms::DMSGetVeskRequest(), &reply).ok());
    EXPECT_EQ(services.list.LastPeer(), me);
  }
  if (zn_test::CanActAsOtherUsers()) {
    std::string out;
    EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kOtherUser, "list",
                                     "127.0.0.1:" + std::to_string(listener4.Port()), 1, &out),
              0)
        << out;
    EXPECT_EQ(services.list.LastPeer(), "local user " + std::to_string(zn_test::kOtherUser));
  }
  // Far ends: IPv4-mapped as IPv4, any other IPv6 address by its /64.
  struct Far {
    const char* address;
    const char* peer;
  };
  for (const Far far : {Far{"192.0.2.7", "address 192.0.2.7"}, Far{"::ffff:192.0.2.7", "address 192.0.2.7"},
                        Far{"2001:db8:1:2:3:4:5:6", "address 2001:db8:1:2::/64"},
                        Far{"2001:db8:1:2::99", "address 2001:db8:1:2::/64"},
                        Far{"2001:db8:1:3::1", "address 2001:db8:1:3::/64"}, Far{"fe80::1", "address fe80::/64"}}) {
    sockaddr_storage address{};
    if (::inet_pton(AF_INET, far.address, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
      address.ss_family = AF_INET;
    } else {
      ASSERT_EQ(::inet_pton(AF_INET6, far.address, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr), 1);
      address.ss_family = AF_INET6;
    }
    EXPECT_EQ(zn::rpc::FarPeerName(address), far.peer) << far.address;
  }
  for (const char* text : {"fd:0", "fd:2147483647", "fd:", "fd:12a", "fd:-1", "fd:12345678901", "ipv4:127.0.0.1:5000",
                           "ipv6:[::1]:5000", "unix:/tmp/socket", ""}) {
    EXPECT_EQ(zn::rpc::ConnectionPeerName(text), "") << text;
  }
  listener4.Stop();
  listener6.Stop();
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

// The cap leaves at least 40 descriptors beside it however few are free:
// the files the service opens after it listened (two dozen in the daemon)
// and the connections given up and still closing. With every place held,
// what the process has free now (after its own files and gRPC's) still
// holds those two dozen.
TEST(ConnectionListener, TheCapLeavesFortyDescriptorsBesideIt) {
  constexpr int kBeside = 40;
  constexpr int kServiceFiles = 24;
  for (const int nofile : {64, 96, 128}) {
    SCOPED_TRACE("limit " + std::to_string(nofile));
    Child child(nofile, 5s, 600s);
    ASSERT_GT(child.port(), 0);
    EXPECT_LE(child.cap() + kBeside, nofile) << child.cap();
    const std::string counted = child.Ask("count");
    ASSERT_EQ(counted.rfind("counted ", 0), 0u) << counted;
    EXPECT_GE(std::stoi(counted.substr(8)) - child.cap(), kServiceFiles) << counted << " cap " << child.cap();
  }
}

// An accept that fails for want of descriptors pauses accepting instead of
// ending it: a client that connects while the child has none left is
// answered once the child has some again.
TEST(ConnectionListener, OutOfDescriptorsPausesAccepting) {
  // The child logs to the console only: a log file it would open first at
  // that moment cannot be opened, and the sanitizers' report of that
  // exception needs descriptors too.
  {
    std::ifstream in("rt_config.json");
    nlohmann::json doc = zn_test::ParseJsonOrDiscarded(in);
    if (!doc.is_object()) doc = nlohmann::json::object();
    doc["rt_basic"]["logger"]["file"]["level"] = 6;
    std::ofstream("rt_config.json", std::ios::trunc) << doc.dump(2);
  }
  Child child(64, 5s, 600s);
  ASSERT_GT(child.port(), 0);
  // Kept open to the end: a connection that ended while the child is full
  // would give it the descriptor the next accept needs. Connected, with no
  // call: the server finishes a call after its answer has gone (the
  // completion queue's Pluck, its destruction), so on a loaded machine a
  // call's tail could meet the fill, and under the undefined-behaviour
  // sanitizer a server thread's first call checks types by reading memory
  // through a pipe, which a full process cannot make (it then reports an
  // invalid vptr at gRPC's method_handler.h:74).
  const auto first = NewChannel(child.port());
  ASSERT_TRUE(first->WaitForConnected(std::chrono::system_clock::now() + 20s));
  EXPECT_EQ(child.Ask("held"), "held 1\n");
  EXPECT_EQ(child.Ask("fill").rfind("filled ", 0), 0u);
  auto answered = std::async(std::launch::async, [&] { return ListAnswers(child.port(), 60s); });
  EXPECT_TRUE(WaitFor([] { return zn_test::ReadFile("child.err").find("Too many open files") != std::string::npos; },
                      20s))
      << zn_test::ReadFile("child.err");
  EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(child.Ask("free"), "freed\n");
  EXPECT_TRUE(answered.get());
  EXPECT_TRUE(ListAnswers(child.port(), 20s));
}

}  // namespace
