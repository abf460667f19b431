#include "runtime_rts_server/local_call.h"

#include "common/logging.h"

namespace rts_service {

void CompleteCall(LocalCallData* call) {
  // Woken under the mutex: the waiter owns the record and may destroy it as
  // soon as it sees done, which it cannot before the mutex is released; the
  // record is not touched after that.
  std::lock_guard<std::mutex> lock(call->mtx);
  call->done.store(true);
  call->cv.notify_all();
}

void FailCall(LocalCallData* call, int32_t result) {
  call->result = result;
  CompleteCall(call);
}

}  // namespace rts_service

namespace rt_graph {

RtScpdMgr::RtScpdMgr() { scpd_lock = runtime::GetEnv<bool>("scpd_lock").value_or(false); }

RtScpdMgr* RtScpdMgr::Instance() {
  // Never destroyed: engine runs may hold its mutexes while the process exits.
  static RtScpdMgr* instance = new RtScpdMgr();
  return instance;
}

}  // namespace rt_graph
