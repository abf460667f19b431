// The hand-over of a completion-queue tag between threads, made visible to
// the thread sanitizer.
//
// A tag given to gRPC on one thread comes back from CompletionQueue::Next on
// another; what orders the two lies inside gRPC's own (uninstrumented)
// queue, which the sanitizer does not see. The thread that gives a tag calls
// TagGiven just before handing it over, the thread that takes it from Next
// calls TagTaken first: what the giver wrote before is then ordered before
// what the taker does. Outside thread-sanitizer builds both do nothing.
#ifndef ZNRT_RPC_LISTENER_TAG_HANDOFF_H_
#define ZNRT_RPC_LISTENER_TAG_HANDOFF_H_

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zn {
namespace rpc {

inline void TagGiven(void* tag) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(tag);
#else
  (void)tag;
#endif
}

inline void TagTaken(void* tag) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(tag);
#else
  (void)tag;
#endif
}

}  // namespace rpc
}  // namespace zn

#endif  // ZNRT_RPC_LISTENER_TAG_HANDOFF_H_
