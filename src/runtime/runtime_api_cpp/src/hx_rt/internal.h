// Inner records of the runtime API shared by its source files: the loaded
// model's state, model-file records (plain or encrypted), device activity
// accounting and the registry of loaded models.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/hx_error_code.h"
#include "common/json_depth.h"
#include "common/process_owner.h"
#include "hx_rt/hx_rt.h"
#include "rtgraph/rt_graph.h"
#include "serialize/config.h"

namespace zn {
namespace serialize {
class StreamReader;
}
}  // namespace zn

namespace hx_rt {

// ---- Loaded model -------------------------------------------------------------------

// A model's requests, replies and run times. Every stream of a model updates
// them on every run: they are kept in stripes (a thread keeps to one) on
// cache lines of their own, so streams on several cores do not pass one line
// back and forth; a report sums the stripes.
class RunRecord {
 public:
  struct Totals {
    uint64_t requests = 0;
    uint64_t replies = 0;
    double total_ms = 0.0;
    double last_ms = 0.0;  // of the run that ended last
    double min_ms = 0.0;   // min and max: 0 before the first reply
    double max_ms = 0.0;
  };

  void Requested();
  // A run of ms milliseconds ended at end (a steady-clock time in
  // nanoseconds; it orders the stripes' last runs).
  void Replied(double ms, int64_t end);
  // Every reply read is of a request read: replies <= requests.
  Totals Read() const;

 private:
  static constexpr int kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<uint64_t> requests{0};
    mutable std::mutex mu;  // the reply fields below
    uint64_t replies = 0;
    double total_ms = 0.0, last_ms = 0.0, min_ms = 0.0, max_ms = 0.0;
    int64_t last_end = 0;
  };
  Stripe& Mine();  // the calling thread's stripe
  Stripe stripes_[kStripes];
};

struct ModelImpl::State {
  State() = default;
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::string name;
  std::string path;
  int dev_id = -1;
  ModelIOInfo io;
  zn::serialize::GraphConfig config;
  // Element-type codes of the graph document, per input and output.
  std::vector<int32_t> input_codes;
  std::vector<int32_t> output_codes;
  // The block holding the constants (owned unless the caller gave it).
  HX_DeviceMem const_mem{};
  bool owns_const_mem = false;
  std::unique_ptr<rt_graph::RtGraph> graph;

  // Counts and run times for the status report.
  RunRecord runs;
  std::atomic<uint64_t> pool_bytes{0};  // working pools of live contexts
  runtime::ProcessOwner owner;
};

// A process made with fork() by one that had loaded models has none of the
// runtime's threads (pools, workers, the engines' service): it can neither
// load nor run. HX_SUCCESS, or a status after one line saying so.
HX_ErrorCode RefuseInForkedChild(const char* what);

// Loads a model from the three records of one graph. On success *out holds
// a ready state (registered for GetLoadedModels). config_stored and
// graph_stored: the bytes the configuration and the document were kept in
// (zn::DocumentUnits).
HX_ErrorCode LoadModelState(const std::string& graph_config, std::string_view graph, std::string_view const_data,
                            int device, HX_DeviceMem* mem, const std::string& name, const std::string& path,
                            std::shared_ptr<ModelImpl::State>* out, std::size_t config_stored = zn::kStoredAsIs,
                            std::size_t graph_stored = zn::kStoredAsIs);

// HX_SUCCESS, or why the context could not be made (its working memory,
// its model): every run of it would fail with that status.
HX_ErrorCode ContextStatus(const Context& context);

// Stops every run of the context, running or queued, and every run it is
// given from now on, between layers and loop passes (each ends with the
// stopped-run status): for a context about to be released at once, such as
// the one of a model being replaced.
void StopContextRuns(Context& context);

// Groups (and runs) of the context ended so far: a waiter that sees it grow
// knows the runs make progress.
uint64_t ContextGroupsEnded(const Context& context);

// How long a context's release, or the replacement of a model, waits for a
// group of its runs to end before it stops them (an endless loop).
inline constexpr std::chrono::milliseconds kReleaseGrace{500};

// MD5 of the bytes as 32 lower-case hex digits ("" when the digest fails).
std::string Md5Hex(const std::string& bytes);

// ---- Model files ----------------------------------------------------------------------

// One graph of a model file: its kbmap key and the three records.
struct GraphRecords {
  std::string key;
  std::string record_path;
  zn::serialize::GraphKind kind = zn::serialize::kGraphKindTorch;
  std::string document;
  std::string config_text;
  std::string const_data;
  // The bytes the document and the configuration are kept in in the file
  // (fewer than their sizes when deflated): their value budgets follow them.
  std::size_t document_stored = zn::kStoredAsIs;
  std::size_t config_stored = zn::kStoredAsIs;
  zn::serialize::GraphConfig config;
  std::string md5;  // of the document; filled by Graph::ParserZnoConfig only
};

struct ModelFile {
  std::string path;
  zn::serialize::ZNOConfig config;
  std::vector<GraphRecords> graphs;
  bool encrypted = false;
};

// Reads and checks a whole model file from an open reader: the "config"
// record, and for each graph of the kbmap its document, configuration and
// constants (decrypted when the file is encrypted; iv, when given, must be
// the file's IV). Every failure is logged and returns a status.
HX_ErrorCode ReadModelFile(zn::serialize::StreamReader* reader, const unsigned char* iv,
                           ModelFile* out);
// The document, configuration and constants of the graph whose document is
// the record record_path (decrypted when the file is encrypted).
HX_ErrorCode ReadGraphRecords(zn::serialize::StreamReader* reader, const std::string& record_path,
                              GraphRecords* out);
// A reader over the model file at path (refused with a status when the file
// cannot be opened).
HX_ErrorCode OpenModelFile(const std::string& path, std::unique_ptr<zn::serialize::StreamReader>* out);
// The same from a path or a caller buffer.
HX_ErrorCode ReadModelFile(const std::string& path, const unsigned char* iv, ModelFile* out);
HX_ErrorCode ReadModelFile(const void* data, unsigned long size, const unsigned char* iv,
                           ModelFile* out);

// The record of a model file, decrypted when the file is encrypted. A missing
// record gives "" and true when optional. With stored, the record is a
// document (not weights), read with StreamReader::getDocumentRecord, and
// *stored is set to the bytes it is kept in.
HX_ErrorCode ReadRecord(zn::serialize::StreamReader* reader, const std::string& name, bool optional,
                        std::string* out, std::size_t* stored = nullptr);

// ---- Model-file encryption --------------------------------------------------------------

constexpr size_t kIvBytes = 16;
using Iv = std::array<unsigned char, kIvBytes>;
// Name of the record that marks an encrypted model file.
extern const char* const kEncryptionRecord;

// Encrypts / decrypts one record body with the die's model key. Decryption
// checks the body's digest: a wrong key or IV gives false.
bool EncryptRecord(const std::string& name, const Iv& iv, const std::string& plain, std::string* out);
bool DecryptRecord(const std::string& name, const Iv& iv, const std::string& body, std::string* out);
// The IV data file, the caller's own regular file read as given: its first
// kIvBytes bytes, raw. A file that cannot be read (a folder, a FIFO, say) or
// holds fewer bytes is refused with a line naming it: padding it out would
// give an IV nobody chose, e.g. all zero bytes for an empty file.
bool ReadIvFile(const std::string& path, Iv* iv);
// The IV stored in an encrypted model file's marker record.
bool ParseEncryptionRecord(const std::string& text, Iv* iv);

// ---- Device activity ---------------------------------------------------------------------

// Runs queued (accepted, not started), started (from_queue: counted as
// queued before) and finished on a device.
void DeviceRunQueued(int dev);
void DeviceRunStarted(int dev, bool from_queue);
void DeviceRunFinished(int dev);
int DeviceTaskCount(int dev);
// The local runtime service has started the device's engines (for a model
// of this process with hardware layers): utilisation is read from it from
// now on.
void DeviceEnginesStarted(int dev);

// ---- Loaded models -----------------------------------------------------------------------

void RegisterModel(ModelImpl::State* state);
void UnregisterModel(ModelImpl::State* state);

}  // namespace hx_rt
