// Local service start-up, dispatch and completion.
#include "runtime_rts_server/rts_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/hx_error_code.h"
#include "common/logging.h"
#include "common/runtime_env.h"
#include "platform/platform.h"
#include "tools/ARM/HXDevMem.h"
#include "zndevice.h"

namespace zp = zn::platform;
using namespace runtime::log;

namespace rts_service {

namespace {

// 256 KiB, the length EngineClaim asks init to map for each engine node.
constexpr unsigned long kNodeBytes = 0x40000;
// 64 KiB, inclusive: UsableFirmware takes a file of exactly this size and refuses one that is a
// byte longer.
constexpr off_t kMaxFirmwareBytes = 0x10000;
constexpr unsigned long kSp1Reset = 0x40046300;  // _IOW('c', 0, int)

// Runs fn, holding the device's scratch-pad mutex when the op uses the
// scratch pad and the lock is on.
template <typename Fn>
void WithScratchPad(const HwOpView& op, Fn fn) {
  auto* mgr = rt_graph::RtScpdMgr::Instance();
  if (op.UsesScratchPad() && mgr->scpd_lock) {
    // Held until fn returns, so the mutex covers the whole engine run and not just its start.
    std::lock_guard<std::mutex> lock(mgr->Mutex(op.DeviceId()));
    fn();
  } else {
    fn();
  }
}

bool UsableFirmware(const std::string& path) {
  struct stat st;
  return zp::Stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFirmwareBytes;
}

}  // namespace

// ---- Tasks ------------------------------------------------------------------------

namespace {

// Runs the call on engine when its kind is own_kind (an op of the engine)
// or 5 (a copy run by the engine's firmware); false for any other kind.
template <typename Engine>
bool RunOn(LocalCallData* call, Engine* engine, int32_t own_kind) {
  const std::shared_ptr<HwOpView> op = call->attr;
  // A call without an op gets kind 0, which matches neither an engine's own kind nor 5, so the
  // function returns before op is dereferenced below.
  const int32_t kind = op ? op->EngineKind() : 0;
  if (kind != own_kind && kind != 5) return false;
  WithScratchPad(*op, [&] { kind == own_kind ? engine->Run(call) : engine->Mem2Mem(call); });
  return true;
}

void Abandoned(LocalCallData* call, const std::function<void()>& complete) {
  // The result goes in first: once complete runs, the waiter may read the record and destroy it.
  call->result = HX_UNKNOWN_ERROR;
  complete();
}

}  // namespace

// Completes the call on every path, so a waiter also wakes for an unsupported kind and finds the
// error in result. complete has to stay last because the record may be gone once it returns.
void TeLocalTask::Execute(TensorEngine* engine) const {
  if (!RunOn(call, engine, 1)) {
    std::printf("[ERROR] %s|%d|%s: \"Unsupported tensor engine task types.\"\r\n", __FILE__, __LINE__, "Execute");
    call->result = HX_UNKNOWN_ERROR;
  }
  complete();
}

void TeLocalTask::Abandon() const { Abandoned(call, complete); }

void VeLocalTask::Execute(VectorEngine* engine) const {
  // The vector engine's own kind is 2; a kind 5 copy queued here goes to its Mem2Mem.
  if (!RunOn(call, engine, 2)) {
    std::puts("Unsupported tensor engine task types.");
    call->result = HX_UNKNOWN_ERROR;
  }
  complete();
}

void VeLocalTask::Abandon() const { Abandoned(call, complete); }

// ---- Service ----------------------------------------------------------------------

RtsLocalServiceInner::RtsLocalServiceInner() : te_executors_(kMaxDevices), ve_executors_(kMaxDevices) {
  ZNDeviceManager manager;
  manager.searchZNDevices();
  for (const auto& dev : manager.getZNDevices()) {
    const int index = dev.getTEInfo().getIndex();
    // A negative index must not reach the cast: -1 would become a huge unsigned id. StartUp
    // accepts only ids collected here.
    if (index >= 0) available_.insert(static_cast<unsigned>(index));
  }
}

RtsLocalServiceInner::~RtsLocalServiceInner() {
  // Exclusive, so tear-down waits for callers still queuing or reading rates under the shared
  // lock.
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Executors first: their pools stop (answering queued calls) and their
  // fronts stop the samplers while the mappings are still held.
  ve_executors_.clear();
  te_executors_.clear();
  started_.clear();
  available_.clear();
  te0_.reset();
  te1_.reset();
  ve0_.reset();
  ve1_.reset();
}

// The first usable file wins, in PATH order, and an empty PATH entry means the working directory.
// With PATH "/a::/b" the tensor image is looked for as /a/tensor_engine.bin, ./tensor_engine.bin,
// /b/tensor_engine.bin, then once more in the working directory.
std::string RtsLocalServiceInner::GetR5fBinPath(EngineType type) {
  const std::string name = type == TENSOR_ENGINE ? "tensor_engine.bin" : "vector_engine.bin";
  std::string found;
  // The path as last read for the runtime (runtime_env.h), never from the
  // environment on this thread: the engines start at a load.
  const auto env = runtime::CurrentEnvironment();
  if (!env->path.empty()) {
    std::stringstream dirs(env->path);
    std::string dir;
    while (found.empty() && std::getline(dirs, dir, ':')) {
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (UsableFirmware(candidate)) found = candidate;
    }
  }
  if (found.empty() && UsableFirmware("./" + name)) found = "./" + name;
  if (found.empty()) {
    cerror("no usable firmware %s (a regular file of at most %d bytes) in PATH or the working directory",
           name.c_str(), static_cast<int>(kMaxFirmwareBytes));
    // The caller gets a path even when nothing was usable; EngineInit learns of a failure from the
    // result of bringupCore.
    return "./" + name;
  }
  cinfo("firmware %s", found.c_str());
  return found;
}

// StartDevice calls this for device 1 only, after both engine nodes are claimed and before either
// core is halted or loaded. The descriptor is closed on both ioctl outcomes.
int RtsLocalServiceInner::ResetSpAndNoc() {
  const char* node = "/dev/sp1";
  const int fd = zp::Open(node, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("open %s failed \r\n", node);
    return -1;
  }
  int value = 0;
  if (zp::Ioctl(fd, kSp1Reset, &value) != 0) {
    std::printf("ioctl failed \r\n");
    zp::Close(fd);
    return -1;
  }
  zp::Close(fd);
  return 0;
}

int RtsLocalServiceInner::SysDmaInit(const std::shared_ptr<MMapDevice>& m) {
  m->writeSysDmaCsr(0xF00, 0xFFFFFFFFu);
  // The offsets have gaps (0xE08 to 0xE10, 0xE30, 0xE34 and 0xE40 to 0xE48 are left out), so a
  // loop over the whole range would also write registers this one leaves alone. The write to 0xE68
  // comes after all of them.
  for (uint32_t off : {0xE00u, 0xE04u, 0xE14u, 0xE18u, 0xE1Cu, 0xE20u, 0xE24u, 0xE28u, 0xE2Cu, 0xE38u, 0xE3Cu,
                       0xE4Cu, 0xE50u, 0xE54u, 0xE58u, 0xE5Cu, 0xE60u, 0xE64u}) {
    m->writeSysDmaCsr(off, 0);
  }
  m->writeSysDmaCsr(0xE68, 1);
  return 0;
}

// Polls until at least one bit of mask is set, then returns the whole register value. With mask
// 0x6, a value of 0x2 is enough. The mask must have a bit set, as a zero mask could never match.
uint32_t RtsLocalServiceInner::CheckSysDmaDone(const std::shared_ptr<MMapDevice>& m, unsigned long offset,
                                                unsigned mask) {
  uint32_t value = m->readSysDmaCsr(static_cast<uint32_t>(offset));
  while ((value & mask) == 0) value = m->readSysDmaCsr(static_cast<uint32_t>(offset));
  return value;
}

int RtsLocalServiceInner::EngineClaim(unsigned dev, bool tensor) {
  // Indexed by device, then 0 for vector and 1 for tensor: device 1 with tensor false gives
  // /dev/ve1 and the ve1_ mapping. dev must be 0 or 1.
  static const char* const kNodes[2][2] = {{"/dev/ve0", "/dev/te0"}, {"/dev/ve1", "/dev/te1"}};
  const char* node = kNodes[dev][tensor ? 1 : 0];
  auto& mapping = tensor ? (dev != 0 ? te1_ : te0_) : (dev != 0 ? ve1_ : ve0_);
  if (mapping->init(node, kNodeBytes, MM_TYPE_ENGINE) != 0) {
    // Saved at once, since the puts below may change errno before it is compared.
    const int err = errno;
    std::puts(tensor ? "TensorEngine init failed." : "VectorEngine init failed.");
    if (err == EWOULDBLOCK) {
      // The node's lock is held by another process for as long as that
      // process runs the device: engines serve one process at a time.
      cerror("[DEVICE] dev id : %u is in use by another process (it holds %s); a device's engines serve one "
             "process at a time.", dev, node);
    }
    return -1;
  }
  return 0;
}

// Needs the executors and mappings StartDevice created, with the node already claimed. The core is
// halted and reset before new firmware is loaded, and the engine object is initialised only once
// the core is up.
int RtsLocalServiceInner::EngineInit(unsigned dev, bool tensor) {
  auto& mapping = tensor ? (dev != 0 ? te1_ : te0_) : (dev != 0 ? ve1_ : ve0_);
  mapping->haltCore();
  mapping->resetDevice();
  if (mapping->bringupCore(GetR5fBinPath(tensor ? TENSOR_ENGINE : VECTOR_ENGINE)) != 0) {
    std::printf("R5F bring up failed !\n");
    std::fflush(stdout);
    return -1;
  }
  if (tensor) return te_executors_[dev]->engine.Init(mapping);
  // The vector engine is given the tensor mapping of the same device as well, so that one must
  // exist by now.
  return ve_executors_[dev]->engine.Init(dev != 0 ? te1_ : te0_, mapping);
}

// Runs with mu_ held exclusively by StartUp. The steps form one else-if chain: the first failure
// skips the rest and leads to the common clean-up.
bool RtsLocalServiceInner::StartDevice(unsigned dev) {
  const char* const which = dev != 0 ? "1" : "0";
  // Created before the claims because EngineInit initialises the engine objects inside these
  // executors.
  te_executors_[dev] = std::make_shared<TeExecutor>(dev);
  ve_executors_[dev] = std::make_shared<VeExecutor>(dev);
  (dev != 0 ? te1_ : te0_) = std::make_shared<MMapDevice>();
  (dev != 0 ? ve1_ : ve0_) = std::make_shared<MMapDevice>();
  // Both engine nodes are owned before anything of the device is reset or
  // started: a process that finds the device in use by another leaves it as
  // it is.
  bool ok = true;
  if (EngineClaim(dev, true) != 0) {
    std::printf("Tensor engine %s init failed.\n", which);
    ok = false;
  } else if (EngineClaim(dev, false) != 0) {
    std::printf("Vector engine %s init failed.\n", which);
    ok = false;
  } else if (dev == 1 && ResetSpAndNoc() != 0) {
    std::puts("Reset SP1 and NOC failed.");
    ok = false;
  } else if (EngineInit(dev, true) != 0) {
    std::printf("Tensor engine %s init failed.\n", which);
    ok = false;
  } else if (EngineInit(dev, false) != 0) {
    std::printf("Vector engine %s init failed.\n", which);
    ok = false;
  }
  if (!ok) {
    // The device stays unstarted; the process goes on.
    ve_executors_[dev].reset();
    te_executors_[dev].reset();
    (dev != 0 ? te1_ : te0_).reset();
    (dev != 0 ? ve1_ : ve0_).reset();
    return false;
  }
  // Goes through the tensor engine's mapping, and only after both engines are up.
  SysDmaInit(dev != 0 ? te1_ : te0_);
  return true;
}

// Takes ids in ascending order and stops at the first failure without undoing earlier ones: for
// {0, 1} with device 1 failing, device 0 stays started while ec reports RTS_WRONG_DEV_ID.
void RtsLocalServiceInner::StartUp(const std::set<unsigned>& ids, std::error_code& ec) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (ids.empty()) {
    cerror("[DEVICE] dev_id_set is empty !");
    ec = make_error_code(RTS_WRONG_DEV_ID);
    return;
  }
  for (unsigned id : ids) {
    // Checked first, so asking again for a running device is no error and does not reset it.
    if (started_.count(id) != 0) {
      cwarn("[DEVICE] [warning] dev id : %d already start up.", id);
      cinfo("[DEVICE] Initialize dev id : %d successfully.", id);
      continue;
    }
    if (id >= kMaxDevices || available_.count(id) == 0) {
      ec = make_error_code(RTS_WRONG_DEV_ID);
      cerror("[DEVICE] dev_id : %d is not available !", id);
      return;
    }
    if (!StartDevice(id)) {
      ec = make_error_code(RTS_WRONG_DEV_ID);
      cerror("[DEVICE] dev id : %d engines could not be brought up !", id);
      return;
    }
    // Added only after a full start: the other methods take membership as proof that both
    // executors exist.
    started_.insert(id);
    cinfo("[DEVICE] Initialize dev id : %d successfully.", id);
  }
  ec = make_error_code(RTS_SUCCESS);
}

// ec tells whether the call was accepted, not how it ended; that is in call->result once the call
// is done.
std::error_code RtsLocalServiceInner::InferLocalProc(unsigned dev, LocalCallData* call, std::error_code& ec) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  // A refused call is never completed, so the caller must check ec before waiting on it.
  if (started_.count(dev) == 0 || dev >= kMaxDevices || call == nullptr) {
    error("[DEVICE] dev id : {} not exist !", dev);
    ec = make_error_code(RTS_WRONG_DEV_ID);
    return ec;
  }
  auto complete = [call] { CompleteCall(call); };
  const std::shared_ptr<HwOpView> op = call->attr;  // held while queuing
  const int32_t kind = op ? op->EngineKind() : 0;
  // A copy goes to the tensor engine only when CopyEngine() is 1; any other copy falls to the
  // vector engine below.
  if (kind == 1 || (kind == 5 && op->CopyEngine() == 1)) {
    // The call may finish, and its owner may destroy it, before CommitTask returns, so nothing
    // after this reads call.
    te_executors_[dev]->CommitTask(TeLocalTask{call, complete});
  } else if (kind == 2 || kind == 5) {
    ve_executors_[dev]->CommitTask(VeLocalTask{call, complete});
  } else {
    std::printf("[ERROR] %s|%d|%s: \"ZNRT does not support running cpu op.\"\r\n", __FILE__, __LINE__,
                "InferLocalProc");
    // Unlike a refused device, this call is completed with an error, and ec still becomes
    // RTS_SUCCESS.
    FailCall(call, HX_UNKNOWN_ERROR);
  }
  ec = make_error_code(RTS_SUCCESS);
  return ec;
}

// Tensor rate first, vector rate second; both are 0.0 for a device that is not started.
std::pair<double, double> RtsLocalServiceInner::GetDevUtilRate(unsigned dev) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (started_.count(dev) == 0 || dev >= kMaxDevices) {
    error("[DEVICE] dev id : {} not exist, get engine util rate failed !", dev);
    return {0.0, 0.0};
  }
  return {te_executors_[dev]->engine.GetUtilRate(), ve_executors_[dev]->engine.GetUtilRate()};
}

std::set<unsigned> RtsLocalServiceInner::GetAvailDevIds() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  // These are the started devices, not the ones found by the scan, copied while the lock is held.
  return started_;
}

int RtsLocalServiceInner::SysDmaMoveData(unsigned dev, unsigned long src, unsigned long dst, unsigned long size) {
  {
    // Held for the check only, so a long transfer does not keep StartUp waiting.
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (started_.count(dev) == 0) {
      std::printf("SysDma %d is not initialized.\n", dev);
      return -1;
    }
  }
  // The destination comes first here, the reverse of this method's own parameter order.
  if (HXDevMemD2d(reinterpret_cast<void*>(dst), reinterpret_cast<void*>(src), size, dev) != 0) {
    std::printf("Sysdma move data failed, src: 0x%lx, dest: 0x%lx, size: %lx\n", src, dst, size);
    return -1;
  }
  return 0;
}

// Null for an id out of range or a device not started. The returned pointer shares ownership, so
// the executor can outlive this service's own reference.
std::shared_ptr<TeExecutor> RtsLocalServiceInner::TeExecutorOf(unsigned dev) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return dev < kMaxDevices ? te_executors_[dev] : nullptr;
}

std::shared_ptr<VeExecutor> RtsLocalServiceInner::VeExecutorOf(unsigned dev) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return dev < kMaxDevices ? ve_executors_[dev] : nullptr;
}

}  // namespace rts_service
