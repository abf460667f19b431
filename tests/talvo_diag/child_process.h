// The child-process runner lives with the shared test fixtures.
#ifndef TESTS_TALVO_DIAG_CHILD_PROCESS_H_
#define TESTS_TALVO_DIAG_CHILD_PROCESS_H_

#include "zn_test/child_process.h"

namespace talvo_test {
using zn_test::ChildResult;
using zn_test::FileExists;
using zn_test::ReadFile;
using zn_test::RunChild;
using zn_test::RunProgram;
}  // namespace talvo_test

#endif  // TESTS_TALVO_DIAG_CHILD_PROCESS_H_
