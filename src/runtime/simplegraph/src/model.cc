// The current model: loading from model-file records through the runtime
// API, the pending table of asynchronous runs, and release.
#include "simplegraph/model.h"

#include <string>
#include <utility>

#include "common/hx_error_code.h"
#include "common/json_depth.h"
#include "common/logging.h"
#include "serialize/inline_container.h"

namespace simplegraph {

Model* cur_model = nullptr;

namespace {

// The records the runtime builds a model from; every one of them is handed
// back to the reader whatever the load's outcome, so that the reader keeps no
// buffer and a later load reads the records afresh.
constexpr const char* kGraphRecord = "bins/main_graph";
constexpr const char* kGraphConfigRecord = "bins/main_graph_config";
constexpr const char* kConstRecord = "bins/main_graph_const";

class RecordsReleaser {
 public:
  explicit RecordsReleaser(zn::serialize::StreamReader* reader) : reader_(reader) {}
  ~RecordsReleaser() {
    for (const char* name : {kGraphRecord, kGraphConfigRecord, kConstRecord}) {
      try {
        reader_->freeRecord(name);
      } catch (...) {
        // freeRecord only erases a map entry and calls free; nothing to undo.
      }
    }
  }
  RecordsReleaser(const RecordsReleaser&) = delete;
  RecordsReleaser& operator=(const RecordsReleaser&) = delete;

 private:
  zn::serialize::StreamReader* reader_;
};

// A missing or unreadable record is (null, 0) and becomes an empty view.
std::string_view View(const std::pair<void*, size_t>& record) {
  if (record.first == nullptr) return {};
  return std::string_view(static_cast<const char*>(record.first), record.second);
}

// The runtime reports success as 0; HX_SUCCESS is accepted as well since it
// is the runtime's other spelling of success.
bool LoadSucceeded(int rc, const hx_rt::Model* model) {
  return (rc == 0 || rc == HX_SUCCESS) && model != nullptr;
}

}  // namespace

Model::Model(hx_rt::Model* model, hx_rt::Value info, hx_rt::Context* context)
    : model_(model), info_(std::move(info)), context_(context) {}

Model* Model::Load(std::string_view graph_config, std::string_view graph, std::string_view const_data,
                   int device) {
  hx_rt::Model* model = nullptr;
  const int rc = hx_rt::LoadModel(graph_config, graph, const_data, device, &model, false, nullptr);
  if (!LoadSucceeded(rc, model)) {
    runtime::log::cerror("Simple graph: the runtime refused the model on device %d (code %d)", device, rc);
    return nullptr;
  }
  return CreateModel(model);
}

Model* Model::Load(zn::serialize::StreamReader* reader, int device) {
  hx_rt::Model* model = nullptr;
  const int rc = hx_rt::LoadModel(static_cast<void*>(reader), device, &model, false, nullptr);
  if (!LoadSucceeded(rc, model)) {
    runtime::log::cerror("Simple graph: the runtime refused the model on device %d (code %d)", device, rc);
    return nullptr;
  }
  return CreateModel(model);
}

Model* Model::CreateModel(hx_rt::Model* model) {
  hx_rt::Context* context = nullptr;
  try {
    hx_rt::Value info = hx_rt::detail::ValueConverter<hx_rt::ModelIOInfo>::From(model->GetIOInfo());
    // One context per model; it admits one run at a time and queues the rest.
    context = new hx_rt::Context(model, 1, false, nullptr);
    return new Model(model, std::move(info), context);
  } catch (...) {
    delete context;
    hx_rt::ReleaseModel(model);
    throw;
  }
}

// The pending records belong to runs of the context that moves: the runtime
// writes into them until they are waited for through the object it moves to.
Model::Model(Model&& other) noexcept
    : model_(other.model_),
      info_(std::move(other.info_)),
      context_(other.context_),
      pending_(std::move(other.pending_)) {
  other.model_ = nullptr;
  other.context_ = nullptr;
}

Model& Model::operator=(Model&& other) noexcept {
  if (this == &other) return *this;
  Release();
  model_ = other.model_;
  info_ = std::move(other.info_);
  context_ = other.context_;
  other.model_ = nullptr;
  other.context_ = nullptr;
  pending_.swap(other.pending_);
  return *this;
}

Model::~Model() { Release(); }

void Model::Release() noexcept {
  if (context_ != nullptr) {
    // Runs still pending write into their records: wait for each before the
    // context and the records go away.
    try {
      pending_->WaitAll([this](uint32_t id) { context_->AsyncWait(id); });
    } catch (const std::exception& e) {
      // The context's destructor still waits for every run it started.
      runtime::log::cerror("Simple graph: waiting for pending runs failed: %s", e.what());
    } catch (...) {
      runtime::log::cerror("Simple graph: waiting for pending runs failed");
    }
    delete context_;
    context_ = nullptr;
  }
  if (model_ != nullptr) {
    hx_rt::ReleaseModel(model_);
    model_ = nullptr;
  }
  if (pending_) pending_->Clear();
  info_ = hx_rt::Value();
}

const hx_rt::Value* Model::GetModelInfo() const { return &info_; }

int Model::Run(const TensorLists& inputs, TensorLists& outputs, hx_rt::Value& result) {
  if (context_ == nullptr) return HX_UNKNOWN_ERROR;
  return context_->Run(inputs, outputs, result);
}

unsigned Model::AsyncRun(const TensorLists& inputs, TensorLists& outputs) {
  if (context_ == nullptr) return static_cast<unsigned>(HX_UNKNOWN_ERROR);
  auto record = std::make_shared<InferDataIoHelper>();
  // The runtime reads the input lists until the run is waited for; the
  // caller's lists end with this call, so the record keeps its own copies
  // (they share the caller's device memory).
  record->inputs = inputs;
  record->outputs = std::move(outputs);
  outputs.clear();
  InferDataIoHelper& r = *record;
  return pending_->Add(std::move(record),
                       [&] { return context_->AsyncRun(r.inputs, r.outputs, r.result); });
}

int Model::AsyncWait(unsigned id, hx_rt::Value& result) {
  if (context_ == nullptr) return HX_UNKNOWN_ERROR;
  const auto run = static_cast<uint32_t>(id);
  std::shared_ptr<InferDataIoHelper> record;
  switch (pending_->Claim(run, &record)) {
    case runtime::PendingWaits<InferDataIoHelper>::Found::kAbsent:
      context_->AsyncWait(run);  // not pending: the runtime says so
      return HX_INPUT_PARAMS_IS_EMPTY;
    case runtime::PendingWaits<InferDataIoHelper>::Found::kBusy:
      // Another thread waits for the run: asking the runtime could take the
      // run from under it.
      return HX_INPUT_PARAMS_IS_EMPTY;
    case runtime::PendingWaits<InferDataIoHelper>::Found::kClaimed:
      break;
  }
  const int code = pending_->WaitClaimed(run, record, [&] { return context_->AsyncWait(run); });
  result = std::move(record->result);
  return code;
}

size_t Model::PendingCount() const {
  return pending_ ? pending_->Size() : 0;
}

bool InitCurModel(zn::serialize::StreamReader* reader, int device) {
  if (cur_model != nullptr) return false;
  RecordsReleaser releaser(reader);
  // The two documents go to the runtime as bytes, whose value budget then
  // follows their inflated size: a deflated one that could build more values
  // than its stored bytes allow is refused here. A record that cannot be
  // read is empty, and the runtime says what it lacks.
  std::string graph, graph_config;
  for (auto [name, text] : {std::pair{kGraphRecord, &graph}, std::pair{kGraphConfigRecord, &graph_config}}) {
    size_t stored = 0;
    if (!reader->getDocumentRecord(name, text, &stored)) continue;
    if (zn::DocumentUnits(text->size()) > zn::DocumentUnits(text->size(), stored)) {
      runtime::log::cerror("Simple graph: record %s inflates from %lu bytes to %lu, more than this loader reads",
                           name, static_cast<unsigned long>(stored), static_cast<unsigned long>(text->size()));
      return false;
    }
  }
  const auto const_data = reader->getRecord(kConstRecord);
  cur_model = Model::Load(graph_config, graph, View(const_data), device);
  return cur_model != nullptr;
}

bool InitCurModelWithEnCrypt(zn::serialize::StreamReader* reader, int device) {
  if (cur_model != nullptr) return false;
  cur_model = Model::Load(reader, device);
  return cur_model != nullptr;
}

void DestoryCurModel() {
  if (cur_model == nullptr) return;
  Model* model = cur_model;
  delete model;
  cur_model = nullptr;
}

}  // namespace simplegraph
