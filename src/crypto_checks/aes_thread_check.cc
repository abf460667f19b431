// aes_thread_check: the long AES-128-CBC round trip in two threads of one
// process calling the crypto library at the same time.
#include <pthread.h>

#include <cstdio>

#include "roundtrip_common.h"

namespace {

const char kFailMarks[] = "!!!!!!!!!!!!!!!!!!!!!!";

void* aes_test_thread1_func(void*) {
  roundtrip::LongCheck("t1", 0x11, kFailMarks);
  return nullptr;
}

void* aes_test_thread2_func(void*) {
  roundtrip::LongCheck("t2", 0x22, kFailMarks);
  return nullptr;
}

}  // namespace

int main() {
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
  return 0;
}
