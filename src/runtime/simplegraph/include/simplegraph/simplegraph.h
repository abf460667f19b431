/* The simple graph C interface: one model per process over the runtime API.
 *
 * A program opens a model file with zn::serialize::StreamReader, loads it
 * with zn_simplegraph_init, runs it with zn_simplegraph_run or with
 * zn_simplegraph_asyncrun / zn_simplegraph_asyncwait, and releases it with
 * zn_simplegraph_destory. Every function but destory returns an HX_ErrorCode
 * value (1040000 is success).
 *
 * `reader` points to an open zn::serialize::StreamReader that the caller owns
 * and keeps open for the duration of the call. `values` points to the first
 * of three consecutive hx_rt::Value objects (an hx_rt::Params works):
 *   [0] request: for run/asyncrun a map {"input": [[tensor...]...],
 *       "output": [[tensor...]...]}; for asyncwait the run id (integer);
 *   [1] result: model information (getinfo), the run's result value
 *       (run, asyncwait) or the run id (asyncrun);
 *   [2] error text, written only on failure.
 * Output tensors share the caller's device memory: results land there. The
 * device memory behind the tensors of an asyncrun must stay allocated until
 * its asyncwait returns; every asyncrun id is waited for exactly once.
 *
 * init, init_with_encrypt and destory must not overlap any other call of this
 * interface; run, asyncrun, asyncwait and getinfo may run concurrently.
 * destory waits for every run that was started and not yet waited for.
 */
#ifndef ZN_SIMPLEGRAPH_SIMPLEGRAPH_H_
#define ZN_SIMPLEGRAPH_SIMPLEGRAPH_H_

#define ZN_SIMPLEGRAPH_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* 1041000 for a null reader or a negative device; 1044003 when a model is
 * already loaded or the model file could not be loaded. */
ZN_SIMPLEGRAPH_API int zn_simplegraph_init(void* reader, int device);
/* The same for model files whose records are encrypted: the runtime reads
 * (and decrypts) the records from the reader itself. */
ZN_SIMPLEGRAPH_API int zn_simplegraph_init_with_encrypt(void* reader, int device);
/* Releases the current model after waiting for its pending runs; does
 * nothing when no model is loaded. */
ZN_SIMPLEGRAPH_API void zn_simplegraph_destory(void);
ZN_SIMPLEGRAPH_API int zn_simplegraph_getinfo(void* values);
ZN_SIMPLEGRAPH_API int zn_simplegraph_run(void* values);
ZN_SIMPLEGRAPH_API int zn_simplegraph_asyncrun(void* values);
ZN_SIMPLEGRAPH_API int zn_simplegraph_asyncwait(void* values);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ZN_SIMPLEGRAPH_SIMPLEGRAPH_H_ */
