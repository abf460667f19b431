// The simple graph C functions: argument checks, conversion of the caller's
// request values into tensor lists, and the error texts. No C++ exception
// leaves these functions: a value of the wrong kind (the runtime's value type
// throws std::invalid_argument or std::out_of_range) gives 1041000, anything
// else 1044022, both with the exception's text in element 2.
#include "simplegraph/simplegraph.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/hx_error_code.h"
#include "common/logging.h"
#include "serialize/inline_container.h"
#include "simplegraph/model.h"

namespace {

using simplegraph::Model;
using TensorLists = Model::TensorLists;

// Element roles in the caller's block of three values.
constexpr int kRequest = 0;
constexpr int kResult = 1;
constexpr int kErrorText = 2;

void SetText(hx_rt::Value* values, const std::string& text) {
  try {
    values[kErrorText] = text;
  } catch (...) {
    // Out of memory for the text: the status code still tells the caller.
  }
}

// Converts an array of arrays of tensor values into a list of tensor lists
// that share the caller's tensors. Lists built before a failure stay in out.
int ToTensorLists(const hx_rt::Value& value, TensorLists* out) {
  if (!value.IsArray()) return HX_INPUT_PARAMS_IS_EMPTY;
  const auto& groups = value.Array();
  out->reserve(groups.size());
  for (const hx_rt::Value& group : groups) {
    if (!group.IsArray()) return HX_INPUT_PARAMS_IS_EMPTY;
    std::vector<hx_rt::Tensor> list;
    list.reserve(group.Size());
    for (const hx_rt::Value& item : group.Array()) list.push_back(hx_rt::Share(item.TensorRef()));
    out->push_back(std::move(list));
  }
  return HX_SUCCESS;
}

// Checks the request of run and asyncrun and converts it; HX_SUCCESS or the
// failing code (with its text written where one is due).
int ConvertRequest(hx_rt::Value* values, TensorLists* inputs, TensorLists* outputs) {
  const hx_rt::Value& request = values[kRequest];
  if (!request.HasKey("input") || !request.HasKey("output")) {
    SetText(values, "input or output data param is empty");
    return HX_INPUT_PARAMS_IS_EMPTY;
  }
  const int rc = ToTensorLists(request["input"], inputs);
  if (rc != HX_SUCCESS) return rc;
  return ToTensorLists(request["output"], outputs);
}

// Runs body(values) for a non-null block and keeps every exception inside.
template <typename Body>
int Guarded(const char* function, void* block, Body&& body) {
  if (block == nullptr) return HX_INPUT_PARAMS_IS_EMPTY;
  auto* values = static_cast<hx_rt::Value*>(block);
  try {
    return body(values);
  } catch (const std::invalid_argument& e) {
    runtime::log::cerror("%s: invalid request value: %s", function, e.what());
    SetText(values, e.what());
    return HX_INPUT_PARAMS_IS_EMPTY;
  } catch (const std::out_of_range& e) {
    runtime::log::cerror("%s: invalid request value: %s", function, e.what());
    SetText(values, e.what());
    return HX_INPUT_PARAMS_IS_EMPTY;
  } catch (const std::exception& e) {
    runtime::log::cerror("%s failed: %s", function, e.what());
    SetText(values, e.what());
    return HX_UNKNOWN_ERROR;
  } catch (...) {
    runtime::log::cerror("%s failed with an unknown exception", function);
    SetText(values, std::string(function) + " failed with an unknown exception");
    return HX_UNKNOWN_ERROR;
  }
}

template <typename Loader>
int InitWith(const char* function, void* reader, int device, Loader&& load) {
  if (reader == nullptr || device < 0) return HX_INPUT_PARAMS_IS_EMPTY;
  try {
    return load(static_cast<zn::serialize::StreamReader*>(reader), device) ? HX_SUCCESS
                                                                           : HX_ZNO_OBJECT_IS_EMPTY;
  } catch (const std::exception& e) {
    runtime::log::cerror("%s: loading the model failed: %s", function, e.what());
  } catch (...) {
    runtime::log::cerror("%s: loading the model failed with an unknown exception", function);
  }
  return HX_ZNO_OBJECT_IS_EMPTY;
}

}  // namespace

extern "C" {

int zn_simplegraph_init(void* reader, int device) {
  return InitWith(__func__, reader, device, simplegraph::InitCurModel);
}

int zn_simplegraph_init_with_encrypt(void* reader, int device) {
  return InitWith(__func__, reader, device, simplegraph::InitCurModelWithEnCrypt);
}

void zn_simplegraph_destory(void) {
  try {
    simplegraph::DestoryCurModel();
  } catch (...) {
    // The model's release does not throw; nothing else runs here.
  }
}

int zn_simplegraph_getinfo(void* block) {
  return Guarded(__func__, block, [](hx_rt::Value* values) {
    if (simplegraph::cur_model == nullptr) {
      SetText(values, "The GetInfo interface of the uninitialized zno is called ");
      return static_cast<int>(HX_ZNO_OBJECT_IS_EMPTY);
    }
    values[kResult] = *simplegraph::cur_model->GetModelInfo();
    return static_cast<int>(HX_SUCCESS);
  });
}

int zn_simplegraph_run(void* block) {
  return Guarded(__func__, block, [](hx_rt::Value* values) {
    Model* model = simplegraph::cur_model;
    if (model == nullptr || !values[kRequest].IsMap()) {
      SetText(values, "The Run interface of the uninitialized zno is called");
      return static_cast<int>(HX_ZNO_OBJECT_IS_EMPTY);
    }
    TensorLists inputs, outputs;
    const int rc = ConvertRequest(values, &inputs, &outputs);
    if (rc != HX_SUCCESS) return rc;
    const int code = model->Run(inputs, outputs, values[kResult]);
    if (code != HX_SUCCESS) SetText(values, "Wait returns error code: " + std::to_string(code));
    return code;
  });
}

int zn_simplegraph_asyncrun(void* block) {
  return Guarded(__func__, block, [](hx_rt::Value* values) {
    Model* model = simplegraph::cur_model;
    if (model == nullptr) {
      SetText(values, "Call the uninitialized zno of the AsyncRun interface.");
      return static_cast<int>(HX_ZNO_OBJECT_IS_EMPTY);
    }
    if (!values[kRequest].IsMap()) {
      SetText(values, "The Run interface of the uninitialized zno is called");
      return static_cast<int>(HX_ZNO_OBJECT_IS_EMPTY);
    }
    TensorLists inputs, outputs;
    const int rc = ConvertRequest(values, &inputs, &outputs);
    if (rc != HX_SUCCESS) return rc;
    const unsigned id = model->AsyncRun(inputs, outputs);
    values[kResult].SetInt(static_cast<int64_t>(id));
    return static_cast<int>(HX_SUCCESS);
  });
}

int zn_simplegraph_asyncwait(void* block) {
  return Guarded(__func__, block, [](hx_rt::Value* values) {
    Model* model = simplegraph::cur_model;
    if (model == nullptr) {
      SetText(values, "The AsyncWait interface of the uninitialized zno is called");
      return static_cast<int>(HX_ZNO_OBJECT_IS_EMPTY);
    }
    const auto id = static_cast<uint32_t>(values[kRequest].Int());
    const int code = model->AsyncWait(id, values[kResult]);
    if (code != HX_SUCCESS) SetText(values, "Wait returns error code:" + std::to_string(code));
    return code;
  });
}

}  // extern "C"
