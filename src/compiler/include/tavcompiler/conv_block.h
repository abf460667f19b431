// Tiling of tensor-engine convolutions: plain, the up kinds, dilated ones
// (with the valid-line mode that reads only the rows the kernel taps touch)
// and a convolution with a pooling fused behind it.
#pragma once

#include <cstdint>
#include <vector>

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

// Directions of the convolution tiling beyond the four of the core: rows of
// a dilated convolution read tap run by tap run, and that mode with columns
// (never served).
enum ConvBlockDir : int32_t {
  kDirHValid = 5,
  kDirHValidW = 6,
};

// The input rows one valid-line block reads: a partial tap run at the top, a
// number of whole tap runs, a partial run at the bottom, and the padding rows
// above and below the tensor.
struct BlockDlt {
  int32_t up_start = 0;           // first row of the top partial run (always 0)
  int32_t up_half_input_len = 0;  // rows of the top partial run
  int32_t mid_start = 0;          // first row of the first whole tap run
  int32_t mid_block_cnt = 0;      // number of whole tap runs
  int32_t lw_start = 0;           // first row of the bottom partial run
  int32_t lw_half_input_len = 0;  // rows of the bottom partial run
  int32_t input_len = 0;          // rows read in all
  int32_t block_len = 0;          // rows per tap run: the block's output rows
  int32_t up_pad = 0;             // padding rows above the tensor
  int32_t lw_pad = 0;             // padding rows below the tensor
};

class ConvBlock : public TeBlock {
 public:
  // Tiles one convolution into block_list (two passes).
  void BlockingProcess(const ConvParam* param, const CeVordaParam* engine, const IOData& io);

  void SetTeParam(const BaseOpParam* param, bool flag) override;
  void SetBlockDir() override;
  void SetBlockParam() override;
  void AdjBlockSize() override;

  // Output extent of `in` with `pad` along the first direction.
  int GetOutShape(const HxShape& in, const PadShape& pad) const;
  // Fills `dlt` for one valid-line block whose tap runs start at `tap_rows`
  // and are `len` rows long.
  void FillValidLine(const std::vector<int>& tap_rows, int len, BlockDlt& dlt) const;

  // out_list (and block_dlt) along the first direction.
  void BlockAlgorithm();
  void BlockAlgFuse();
  void BlockAlgValidLine();

  // The blocks of the first direction replace `list`; no direction leaves it.
  void OutputAdapter(const ConvParam* param, const IOData& io, BlockList& list);
  BlockList OutAdapterD(const ConvParam* param, const IOData& io);
  BlockList OutAdapterH(const ConvParam* param, const IOData& io);
  BlockList OutAdapterW(const ConvParam* param, const IOData& io);
  BlockList OutAdapterHValid(const ConvParam* param, const IOData& io);

  HxShape dilation{1, 1, 1, 1};
  HxShape dilated_kernel{1, 1, 1, 1};  // k + (d - 1) * (k - 1) per axis
  // Up kinds: (k - 1) modulo stride in the before entries of H, W and D.
  PadShape up_rem;
  std::vector<BlockDlt> block_dlt;  // one per valid-line block
  // A pooling fused behind the convolution, and a fused follow-on op whose
  // second input bounds the block size; set only by a caller that fuses.
  const PoolParam* fuse_pool = nullptr;
  const BaseOpParam* fuse_op = nullptr;
  bool up_kind = false;  // op kinds 2 and 5
  bool dilated = false;

 private:
  BlockList OutAdapterAxis(int32_t dir, const ConvParam* param, const IOData& io);
};

}  // namespace backend
}  // namespace vorda
