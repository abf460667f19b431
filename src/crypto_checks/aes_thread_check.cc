// aes_thread_check: the long AES-128-CBC round trip in two threads of one
// process calling the crypto library at the same time.
#include <pthread.h>

#include <cstdio>

#include "compare_dump.h"
#include "roundtrip_common.h"

namespace {

// Each thread's LongCheck result, read after the thread is joined.
int g_thread_rc[2] = {0, 0};

void* aes_test_thread1_func(void*) {
  g_thread_rc[0] = roundtrip::LongCheck("t1", 0x11, roundtrip::kFailMarks);
  return nullptr;
}

void* aes_test_thread2_func(void*) {
  g_thread_rc[1] = roundtrip::LongCheck("t2", 0x22, roundtrip::kFailMarks);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = roundtrip::NoArguments(argc, argv,
                                            "Runs the long AES-128-CBC round trip of the crypto library (100 passes "
                                            "over 16 MiB) in two threads at once, t1 and t2.");
      rc >= 0) {
    return rc;
  }
  pthread_t t1;
  pthread_t t2;
  int rc = pthread_create(&t1, nullptr, aes_test_thread1_func, nullptr);
  if (rc != 0) {
    std::printf("create aes test thread 1 faild.\n");
    return rc;
  }
  rc = pthread_create(&t2, nullptr, aes_test_thread2_func, nullptr);
  if (rc != 0) {
    std::printf("create aes test thread 2 faild.\n");
    pthread_join(t1, nullptr);
    return rc;
  }
  pthread_join(t1, nullptr);
  pthread_join(t2, nullptr);
  std::fflush(stdout);
  // A thread that ended early or any failed comparison fails the run.
  if (g_thread_rc[0] != 0 || g_thread_rc[1] != 0 || AnyCompareFailed()) return -1;
  return 0;
}
