// Heartbeat service: client registration over one stream per process, device
// memory per uuid, the program list.
#include "dms/heartbeat_server.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/logging.h"
#include "dms/dms_manager.h"
#include "rpc_listener/connection_listener.h"

namespace runtime::dms {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kReplyPeriod{1000};
// How often a pacing wait looks whether its stream has ended: the sync API
// tells a call's cancellation only when asked.
constexpr std::chrono::milliseconds kEndPollPeriod{20};

template <typename... Args>
void LogInfo(log::LogFmt<log::Level::info> f, Args&&... args) {
  log::detail::LogDirect(f, std::forward<Args>(args)...);
}

// An absent time stamp reads as zero.
Timespec RequestTime(const ::dms::DMSHeartBeatRequest& request) {
  return {request.timestamp().seconds(), request.timestamp().nanos()};
}

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A memory call's failure: its text in the reply (the address of a refused
// Malloc stays 0), and in the log when the line is due (one an episode of
// each peer and kind of failure, so a client's loop of refused calls costs
// one line); the call still answers OK.
template <typename Reply>
grpc::Status Refuse(Reply* reply, const std::string& text, bool line_due) {
  if (line_due) runtime::log::error("{} (one line a minute at most for this peer and failure)", text);
  reply->set_error(text);
  return grpc::Status::OK;
}

// Root, and the service's own user where it is another (KeptFor).
std::vector<std::string> KeptUsers() {
  std::vector<std::string> users = {zn::rpc::LocalUserPeer(0).name()};
  if (::geteuid() != 0) users.push_back(zn::rpc::LocalUserPeer(::geteuid()).name());
  return users;
}

}  // namespace

// Holds one of the open-stream places, and one of each of its peer's groups
// (as the listener shares its connection places: a local user; a network, a
// site and a peer inside them; the bucket of unknown local owners), for the
// life of a Connect call.
class DMSHeartbeatServer::StreamPlace {
 public:
  StreamPlace(DMSHeartbeatServer& server, zn::rpc::PeerGroups peer) : server_(server), groups_(std::move(peer.path)) {
    // A connection no listener of this process handed over: one peer of its own.
    if (groups_.empty()) groups_.emplace_back();
    std::lock_guard<std::mutex> lock(server_.streams_mu_);
    zn::rpc::PeerShares& shares = server_.peer_streams_;
    const auto now = std::chrono::steady_clock::now();
    if (server_.open_streams_ >= server_.max_streams_) {
      refusal_ = fmt::format("Too many heartbeat streams ({} open)", server_.max_streams_);
      report_ = server_.refusals_.Refused("", now);
      return;
    }
    // The places kept for root and the service's own user while they hold
    // none: each of them is bound by the other's alone.
    const bool kept_user = groups_.size() == 2 && groups_.front() == zn::rpc::kLocalSide &&
                           std::find(server_.kept_for_.begin(), server_.kept_for_.end(), groups_.back()) !=
                               server_.kept_for_.end();
    std::vector<std::string> unserved;
    for (const std::string& user : server_.kept_for_) {
      if ((!kept_user || user != groups_.back()) && shares.Held(user) == 0) unserved.push_back(user);
    }
    const int kept = KeptPlaces(static_cast<int>(unserved.size()), server_.max_streams_);
    if (server_.max_streams_ - server_.open_streams_ - 1 < kept) {
      unserved.resize(static_cast<size_t>(kept));
      refusal_ = fmt::format("Too many heartbeat streams ({} open, {} kept for {})", server_.open_streams_, kept,
                             KeptLabel(unserved));
      report_ = server_.refusals_.Refused("kept", now);
      return;
    }
    // Every level keeps its room: many peers of one site open no more than
    // the site's part, many sites of one network no more than the
    // network's, and many networks no more than the remote side's.
    for (size_t level = 0; level < groups_.size(); ++level) {
      const std::string& group = groups_[level];
      const int held = shares.Held(group);
      if (!MayOpen(held, server_.open_streams_, server_.max_streams_, StreamRoom(groups_, level))) {
        refusal_ = fmt::format("Too many heartbeat streams of {} ({} open)", Label(group), held);
        report_ = server_.refusals_.Refused("peer " + group, now);
        return;
      }
    }
    for (const std::string& group : groups_) shares.Take(group);
    ++server_.open_streams_;
  }
  ~StreamPlace() {
    if (!refusal_.empty()) return;
    std::lock_guard<std::mutex> lock(server_.streams_mu_);
    --server_.open_streams_;
    for (const std::string& group : groups_) server_.peer_streams_.Drop(group);
  }
  // Empty when the place was taken; otherwise why not.
  const std::string& refusal() const { return refusal_; }
  bool report() const { return report_; }
  const std::string& peer() const { return groups_.back(); }

 private:
  static std::string Label(const std::string& group) { return group.empty() ? "an unknown peer" : group; }
  // "root", "root and local user 999".
  static std::string KeptLabel(const std::vector<std::string>& users) {
    std::string text;
    for (const std::string& user : users) {
      if (!text.empty()) text += " and ";
      text += user == zn::rpc::LocalUserPeer(0).name() ? "root" : user;
    }
    return text;
  }

  DMSHeartbeatServer& server_;
  std::vector<std::string> groups_;
  std::string refusal_;
  bool report_ = false;
};

int DMSHeartbeatServer::StreamRoom(const std::vector<std::string>& path, size_t level) {
  if (level + 1 >= path.size()) return kStreamRoom;  // the peer itself
  if (path.front() == zn::rpc::kLocalSide) return 0;
  if (level == 0) return 1;  // the remote side
  // Halved at each level above the peer: 4 for a site, 2 for a network.
  return std::max(1, kStreamRoom >> std::min<size_t>(3, path.size() - 1 - level));
}

int DMSHeartbeatServer::DescriptorsPerStream() {
  // As Register opens them: one board per device (by dev_id).
  std::vector<int32_t> devices;
  for (const VeskInfo& v : vesks_()) devices.push_back(v.dev_id);
  std::sort(devices.begin(), devices.end());
  return static_cast<int>(std::unique(devices.begin(), devices.end()) - devices.begin());
}

DMSHeartbeatServer::Fitted DMSHeartbeatServer::FitToDescriptors() {
  Fitted f;
  f.places = zn::rpc::ConnectionCap();
  f.beside = DescriptorsPerStream();
  f.configured = CapStreams(f.places, f.beside);
  f.connections = zn::rpc::HoldBesideConnections(MaxStreams() * f.beside);
  return f;
}

int DMSHeartbeatServer::CapStreams(int places, int beside) {
  const int most = StreamsWithin(places, beside);
  std::lock_guard<std::mutex> lock(streams_mu_);
  if (max_streams_ <= most) return 0;
  const int before = max_streams_;
  max_streams_ = most;
  return before;
}

int DMSHeartbeatServer::MaxStreams() {
  std::lock_guard<std::mutex> lock(streams_mu_);
  return max_streams_;
}

bool DMSHeartbeatServer::LineDue(const std::string& key) {
  std::lock_guard<std::mutex> lock(streams_mu_);
  return refusals_.Refused(key, std::chrono::steady_clock::now());
}

std::string ConnectionPeer(const std::string& peer) { return zn::rpc::ConnectionDescriptor(peer) >= 0 ? peer : ""; }

DMSHeartbeatServer::DMSHeartbeatServer(VeskSource vesks, int max_streams,
                                       std::chrono::milliseconds first_request_bound)
    : vesks_(vesks ? std::move(vesks) : VeskSource([] { return DMSManager::Instance()->GetVeskInfoList(); })),
      kept_for_(KeptUsers()),
      max_streams_(max_streams),
      first_request_bound_(first_request_bound) {}

DMSHeartbeatServer::~DMSHeartbeatServer() {
  Shotdown();
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void DMSHeartbeatServer::Shotdown() {
  {
    std::lock_guard<std::mutex> lock(pace_mu_);
    heartbeat_stop.store(true);
  }
  pace_cv_.notify_all();
}

void DMSHeartbeatServer::AwaitFirstRequest(grpc::ServerContext* context) {
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    if (watch_stop_) return;
    awaiting_first_[context] = Clock::now() + first_request_bound_;
    if (!watcher_.joinable()) watcher_ = std::thread(&DMSHeartbeatServer::WatchFirstRequests, this);
  }
  watch_cv_.notify_all();
}

void DMSHeartbeatServer::FirstRequestCame(grpc::ServerContext* context) {
  std::lock_guard<std::mutex> lock(watch_mu_);
  awaiting_first_.erase(context);
}

void DMSHeartbeatServer::WatchFirstRequests() {
  std::unique_lock<std::mutex> lock(watch_mu_);
  while (!watch_stop_) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = awaiting_first_.begin(); it != awaiting_first_.end();) {
      if (it->second <= now) {
        it->first->TryCancel();  // its Read fails; the call waits on watch_mu_ to go on
        it = awaiting_first_.erase(it);
      } else {
        next = std::min(next, it->second);
        ++it;
      }
    }
    if (next == Clock::time_point::max()) {
      watch_cv_.wait(lock);
    } else {
      watch_cv_.wait_until(lock, next);
    }
  }
}

std::string DMSHeartbeatServer::Newuuid() {
  uuid_t id;
  uuid_generate(id);
  char text[37];
  uuid_unparse(id, text);
  return text;
}

void DMSHeartbeatServer::Register(const std::string& uuid, const StreamConnection& connection, bool line) {
  std::unique_lock<std::shared_mutex> lock(tag_lock);
  auto tag = std::make_shared<HeartbeatTag>();
  heartbeat_tags[uuid] = tag;
  stream_connections_[uuid] = connection;
  for (const VeskInfo& v : vesks_()) {
    MemoryTag& memory = tag->tag[static_cast<uint64_t>(static_cast<int64_t>(v.dev_id))];
    if (memory.lock) continue;  // a device listed twice keeps its first board
    const int r = znmem_host_board_open(&memory.host_board, v.board_index);
    if (r != 0) {
      runtime::log::error("{}:Failed to open host board({})", r, v.board_index);
      continue;
    }
    memory.lock = std::make_shared<std::shared_mutex>();
    memory.info = std::make_shared<VeskInfo>(v);
  }
  runtime::log::debug("vesk info :{}", vesks_());
  if (line) LogInfo("Create new memory tag info :{}", *tag);
}

grpc::Status DMSHeartbeatServer::Connect(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<::dms::DMSHeartBeatReply, ::dms::DMSHeartBeatRequest>* stream) {
  // Every stream holds a server thread until it ends: past the cap, or past
  // its peer's share of it, a new one is turned away before anything is
  // written or registered, so that no single peer can take every place.
  StreamPlace place(*this, zn::rpc::ConnectionPeerGroups(context->peer()));
  if (!place.refusal().empty()) {
    if (place.report()) runtime::log::error("{}", place.refusal());
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, place.refusal());
  }

  const std::string uuid = Newuuid();
  ::dms::DMSHeartBeatReply reply;
  reply.set_uuid(uuid);
  reply.set_connected(false);
  if (!stream->Write(reply)) {
    if (LineDue("write " + place.peer())) runtime::log::error("Can't not write stream");
    return grpc::Status::OK;
  }
  ::dms::DMSHeartBeatRequest request;
  AwaitFirstRequest(context);
  const bool first = stream->Read(&request);
  FirstRequestCame(context);
  if (!first) {
    if (LineDue("read " + place.peer())) runtime::log::error("Can't not read stream");
    return grpc::Status::OK;
  }
  // Refused before anything is stored: every name travels in every program
  // list, so a few huge ones would make the list too big for any client.
  if (request.program_name().size() > kMaxProgramName) {
    const std::string text = fmt::format("Program name of {} bytes is longer than {} bytes",
                                         request.program_name().size(), kMaxProgramName);
    if (LineDue("name " + place.peer())) runtime::log::error("{}", text);
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
  }
  const Timespec start = RequestTime(request);
  runtime::log::debug("Recivce new connect program {} ,start timestamp {} , uuid :{}", request.program_name(), start,
                      uuid);
  {
    std::unique_lock<std::shared_mutex> lock(msg_lock);
    heartbeat_msgs[uuid] = HeartbeatMsg{request.program_name(), start, start};
    // Lists every live uuid, half of what authorises a memory call: debug only.
    runtime::log::debug("Add new process msg info :{}", heartbeat_msgs);
  }
  // From here the stream's connection carries what the client counts on
  // (its registration, and the memory it takes): it never gives its place
  // up to another peer's connection.
  zn::rpc::ConnectionHold hold(context->peer());
  // A peer's registrations and their ends are worth two lines per episode
  // (those of its first stream), so that a client that registers and leaves
  // in a loop cannot fill the log.
  const bool lines = LineDue("registration " + place.peer());
  Register(uuid, {ConnectionPeer(context->peer()), context}, lines);

  reply.set_connected(true);
  stream->Write(reply);
  while (!heartbeat_stop.load()) {
    if (!stream->Read(&request)) break;
    {
      std::unique_lock<std::shared_mutex> lock(msg_lock);
      const auto it = heartbeat_msgs.find(uuid);
      if (it != heartbeat_msgs.end()) it->second.latest_timespec = RequestTime(request);
    }
    // At most one reply a second, whatever rate the client sends at.
    const auto sent = Clock::now();
    stream->Write(reply);
    PaceReply(context, sent, kReplyPeriod);
    if (context->IsCancelled()) break;
  }

  {
    std::unique_lock<std::shared_mutex> lock(msg_lock);
    const auto it = heartbeat_msgs.find(uuid);
    if (it != heartbeat_msgs.end()) {
      if (lines) LogInfo("Client disconnected,info=(name={},connect_time={},last_time={},uuid={})", it->second.name,
              it->second.start_timespec, it->second.latest_timespec, uuid);
      heartbeat_msgs.erase(it);
    }
  }
  std::shared_ptr<HeartbeatTag> released;
  {
    std::unique_lock<std::shared_mutex> lock(tag_lock);
    const auto it = heartbeat_tags.find(uuid);
    if (it != heartbeat_tags.end()) {
      released = std::move(it->second);
      heartbeat_tags.erase(it);
    }
    stream_connections_.erase(uuid);
  }
  // Frees the blocks and closes the boards now, unless a memory call of this
  // uuid still runs: its end does it then. The last reply follows the release.
  released.reset();
  stream->Write(reply);
  return grpc::Status::OK;
}

void DMSHeartbeatServer::PaceReply(grpc::ServerContext* context, Clock::time_point start,
                                   std::chrono::milliseconds period) {
  const auto until = start + period;
  std::unique_lock<std::mutex> lock(pace_mu_);
  while (!heartbeat_stop.load() && !context->IsCancelled()) {
    const auto now = Clock::now();
    if (now >= until) return;
    pace_cv_.wait_for(lock, std::min<Clock::duration>(until - now, kEndPollPeriod),
                      [this] { return heartbeat_stop.load(); });
  }
}

std::shared_ptr<HeartbeatTag> DMSHeartbeatServer::Lookup(grpc::ServerContext* context, const std::string& uuid,
                                                         int32_t dev_id, MemoryTag** memory, std::string* error) {
  std::shared_ptr<HeartbeatTag> tag;
  {
    std::unique_lock<std::shared_mutex> lock(tag_lock);
    const auto it = heartbeat_tags.find(uuid);
    // A uuid asked for over any connection but its stream's, or after its
    // stream has ended (the descriptor may name a new connection by now),
    // counts as unknown: knowing it is not enough.
    const auto stream = stream_connections_.find(uuid);
    if (it != heartbeat_tags.end() && stream != stream_connections_.end() && !stream->second.peer.empty() &&
        stream->second.peer == context->peer() && !stream->second.context->IsCancelled()) {
      tag = it->second;
    }
  }
  if (!tag) {
    *error = fmt::format("The uuid({}) of the process is not registered", uuid);
    return nullptr;
  }
  const auto it = tag->tag.find(static_cast<uint64_t>(static_cast<int64_t>(dev_id)));
  if (it == tag->tag.end()) {
    *error = fmt::format("The uuid({}) of the process is request a unusable device {}", uuid, dev_id);
    return nullptr;
  }
  if (!it->second.info) {
    *error = fmt::format("Failed to get device {} host board", dev_id);
    return nullptr;
  }
  *memory = &it->second;
  return tag;
}

grpc::Status DMSHeartbeatServer::Malloc(grpc::ServerContext* context, const ::dms::DMSMallocRequest* request,
                                        ::dms::DMSMallocReply* reply) {
  const auto start = Clock::now();
  // Device memory is being handed out over this connection.
  const zn::rpc::ConnectionHold hold(context->peer());
  const int32_t dev_id = request->dev_id();
  // Lines of refused calls are keyed by peer and by failure (fail's site).
  const std::string peer = zn::rpc::ConnectionPeerName(context->peer());
  auto fail = [&](const char* site, const std::string& text) {
    return Refuse(reply, text, LineDue(fmt::format("Malloc {} peer {}", site, peer)));
  };
  std::string error;
  MemoryTag* memory = nullptr;
  // Keeps the tag alive for the call: a stream that ends meanwhile leaves the
  // release (this block included) to the end of this call.
  const std::shared_ptr<HeartbeatTag> tag = Lookup(context, request->uuid(), dev_id, &memory, &error);
  if (!tag) return fail("lookup", error);
  const VeskInfo& info = *memory->info;
  const auto zone = static_cast<Zone>(request->zone());
  const auto named = info.zone_list.find(zone);
  if (named == info.zone_list.end()) {
    return fail("zone", fmt::format("Failed to find zone area {}", runtime::log::detail::to_string(zone)));
  }
  uint64_t address = 0;
  const int r = znmem_host_malloc(&memory->host_board, request->size(), named->second.c_str(), &address,
                                  info.chip_index);
  if (r != 0) {
    return fail("driver", fmt::format("{} :Failed to malloc device {} memory(size={},chip={},board={},zone={})", r, dev_id,
                            request->size(), info.chip_index, info.board_index, named->second));
  }
  {
    std::unique_lock<std::shared_mutex> lock(*memory->lock);
    memory->blocks[address] = request->size();
    memory->size += request->size();
  }
  reply->set_address(address);
  runtime::log::debug("Successfully malloc mmz memory(dev_id={},addr=0x{:x},size={},uuid={}), cost {} ms", dev_id,
                      address, request->size(), request->uuid(), MillisecondsSince(start));
  return grpc::Status::OK;
}

grpc::Status DMSHeartbeatServer::Free(grpc::ServerContext* context, const ::dms::DMSFreeRequest* request,
                                      ::dms::DMSFreeReply* reply) {
  const auto start = Clock::now();
  const zn::rpc::ConnectionHold hold(context->peer());
  const int32_t dev_id = request->dev_id();
  const uint64_t address = request->address();
  // Lines of refused calls are keyed by peer and by failure (fail's site).
  const std::string peer = zn::rpc::ConnectionPeerName(context->peer());
  auto fail = [&](const char* site, const std::string& text) {
    return Refuse(reply, text, LineDue(fmt::format("Free {} peer {}", site, peer)));
  };
  std::string error;
  MemoryTag* memory = nullptr;
  const std::shared_ptr<HeartbeatTag> tag = Lookup(context, request->uuid(), dev_id, &memory, &error);
  if (!tag) return fail("lookup", error);
  const VeskInfo& info = *memory->info;
  {
    std::unique_lock<std::shared_mutex> lock(*memory->lock);
    const auto block = memory->blocks.find(address);
    if (block == memory->blocks.end()) {
      lock.unlock();
      return fail("block", fmt::format("No block recorded on device {} at address 0x{:x}", dev_id, address));
    }
    const int r = znmem_host_free(&memory->host_board, address, info.chip_index);
    if (r != 0) {
      lock.unlock();
      return fail("driver", fmt::format("{} :Failed to free device {} memory(addr=0x{:x},chip={},board={})", r, dev_id, address,
                              info.chip_index, info.board_index));
    }
    memory->size -= block->second;
    memory->blocks.erase(block);
  }
  runtime::log::debug("Successfully free mmz memory(dev_id={},addr=0x{:x},uuid={}),cost={}", dev_id, address,
                      request->uuid(), MillisecondsSince(start));
  return grpc::Status::OK;
}

std::vector<ProgramInfo> DMSHeartbeatServer::GetProgramInfoList() {
  std::map<std::string, HeartbeatMsg> msgs;
  {
    std::unique_lock<std::shared_mutex> lock(msg_lock);
    msgs = heartbeat_msgs;
  }
  std::vector<ProgramInfo> list;
  for (const auto& [uuid, msg] : msgs) {
    ProgramInfo info;
    info.program_name = msg.name;
    info.uuid = uuid;
    info.start_time = TimespecText(msg.start_timespec);
    info.lastest_time = TimespecText(msg.latest_timespec);
    std::shared_ptr<HeartbeatTag> tag;
    {
      std::shared_lock<std::shared_mutex> lock(tag_lock);
      const auto it = heartbeat_tags.find(uuid);
      if (it != heartbeat_tags.end()) tag = it->second;
    }
    if (tag) {
      for (const auto& [dev_id, memory] : tag->tag) {
        std::shared_lock<std::shared_mutex> guard;
        if (memory.lock) guard = std::shared_lock<std::shared_mutex>(*memory.lock);
        info.mem_info.push_back({static_cast<uint32_t>(dev_id), memory.blocks.size(), memory.size});
      }
    }
    list.push_back(std::move(info));
  }
  runtime::log::debug("Program list={}", list);
  return list;
}

}  // namespace runtime::dms
