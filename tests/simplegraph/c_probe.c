/* Compiled as C: the public header must stay usable from C programs. */
#include <stddef.h>

#include "simplegraph/simplegraph.h"

/* Calls every function with null arguments; returns the number of results
 * that differ from 1041000 (destory has no result). */
int simplegraph_c_probe(void) {
  int wrong = 0;
  wrong += zn_simplegraph_init(NULL, 0) != 1041000;
  wrong += zn_simplegraph_init_with_encrypt(NULL, 0) != 1041000;
  wrong += zn_simplegraph_getinfo(NULL) != 1041000;
  wrong += zn_simplegraph_run(NULL) != 1041000;
  wrong += zn_simplegraph_asyncrun(NULL) != 1041000;
  wrong += zn_simplegraph_asyncwait(NULL) != 1041000;
  zn_simplegraph_destory();
  return wrong;
}
