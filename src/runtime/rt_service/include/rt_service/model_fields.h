// The figures of one model as the runtime server reports them, copied into
// a caller's record (device management and the status console keep their
// own record types with the same field names).
#pragma once

#include "rt_service.pb.h"

namespace rt_service {

template <typename Info>
void CopyModelFigures(const RtsModelInfo& m, Info* info) {
  info->model_name_list.assign(m.model_name().begin(), m.model_name().end());
  info->model_id = m.model_id();
  info->model_reuse = m.model_reuse();
  info->infer_request_count = m.infer_request_count();
  info->infer_reply_count = m.infer_reply_count();
  info->fps = m.fps();
  info->avg_time = m.avg_time();
  info->min_time = m.min_time();
  info->max_time = m.max_time();
}

}  // namespace rt_service
