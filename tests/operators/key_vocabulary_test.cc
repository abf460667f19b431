// The operator key vocabulary: the complete list of keys of the operator
// library, by operator in registration order, against what is registered
// after loading it. A family that lands adds its name to kLanded.
#include <algorithm>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "opregister/registry.h"

namespace {

// One row of the expected table, tying an operator name to each key its registration should leave
// in the registry. The tests use op only to look the row up in kLanded; the registry itself is
// asked for the keys, so a row whose op and keys disagree would be judged by the wrong landed
// state.
struct Family {
  // Points at a string literal, so it stays valid for the whole run and needs no owner. It must
  // match the spelling in kLanded exactly, case included, because the lookup is a plain string
  // comparison.
  const char* op;
  // Typed keys come first and the bare operator name comes last, as in Not_uint8_t, Not. An
  // operator without typed variants, such as Dim, has just the bare key. Keys are written out in
  // full rather than built from a type list because the sets differ by operator: Abs has no
  // unsigned keys, LUT has no float or double, and Cast keys carry two type names.
  std::vector<std::string> keys;
};

// Decides which way each table row is tested: a name in this set means all keys of that row must
// be registered, and a name left out means none of them may be. Leaving out Add, for instance,
// would make the tests expect Add_float to be absent and would drop its 11 keys from the wanted
// registry listing. The names are looked up from the table side, so an entry takes effect only
// when a row has the same op.
const std::set<std::string> kLanded = {"Add",  "Sub",   "Mul", "RealDiv", "RealMod", "TruncDiv", "Maximum",
                                       "Minimum", "EQ", "And", "GT",   "LT",      "Abs",     "Neg",
                                       "Atan", "Ceil", "Cos", "Floor", "Log",     "Log2",    "Sin",
                                       "Not",  "Relu", "Min", "Max",  "Mean",    "Prod",    "Sum",
                                       "All",
                                       "Concat", "Split", "Chunk", "Crop", "Flip", "Roll", "AllReduce", "Cast",
                                       "toFix32", "LUT", "GenBiasCPU", "RearrangeCoefBias",
                                       // grid sampling, pooling masks, unpooling, broadcast, generator, shape
                                       "GridSampler", "IndexMaxUnPool2D", "MaxPoolMask", "MaxUnpool", "DynExpand",
                                       "Expand", "ExpandAs", "Tile", "DynTile", "DynRepeat", "Fill", "DynRange", "Dim",
                                       "Shape", "SelectShape", "Squeeze", "ExpandDims", "DynReshape",
                                       "Gather", "GatherNd", "Transpose", "Where", "StrideSlice",
                                       "DynStrideSlice", "Pad", "DynPad", "CeilPad",
                                       // resizing, instance normalisation, detection
                                       "Upsample", "InstanceNorm", "NMSRotated", "NMS", "AllNMS", "ROIAlign",
                                       "ROIAlignRotated", "RoiBilinearCoefGen",
                                       // arg-max, running sums and top-k
                                       "ArgMax", "CumSum", "TopK", "DynTopK",
                                       // element gather and scatter by index tuples
                                       "GatherElements", "ScatterNd", "Select"};

// Hands out the table that the tests compare with the registry. The order of rows and of keys
// within a row does not affect any result here, since one test collects keys in a set, one looks
// them up singly and one sorts them first.
const std::vector<Family>& Vocabulary() {
  // A function-local static is built once, on the first call, and lives until the program ends.
  // Callers can therefore hold the returned reference and call again without rebuilding several
  // hundred strings.
  static const std::vector<Family> families = {
    {"AllReduce", {"AllReduce_uint8_t", "AllReduce_int8_t", "AllReduce_uint16_t", "AllReduce_int16_t", "AllReduce_int32_t", "AllReduce_int64_t", "AllReduce_float", "AllReduce_double", "AllReduce"}},
    {"ArgMax", {"ArgMax_uint8_t", "ArgMax_int8_t", "ArgMax_uint16_t", "ArgMax_int16_t", "ArgMax_int32_t", "ArgMax_int64_t", "ArgMax_float", "ArgMax_double", "ArgMax"}},
    {"Cast", {"Cast_float_uint8_t", "Cast_uint8_t_float", "Cast_uint8_t_double", "Cast_uint8_t_int32_t", "Cast_uint8_t_int64_t", "Cast_int32_t_float", "Cast_int32_t_double", "Cast_int32_t_int64_t", "Cast_int32_t_uint8_t", "Cast_float_double", "Cast_float_int32_t", "Cast_float_int64_t", "Cast_int64_t_float", "Cast_int64_t_double", "Cast_int64_t_int32_t", "Cast_double_int64_t", "Cast_double_int32_t", "Cast_double_float", "Cast_int64_t_int64_t", "Cast"}},
    {"Chunk", {"Chunk_uint8_t", "Chunk_int8_t", "Chunk_uint16_t", "Chunk_int16_t", "Chunk_int32_t", "Chunk_int64_t", "Chunk_float", "Chunk_double", "Chunk"}},
    {"Concat", {"Concat_uint8_t", "Concat_int8_t", "Concat_uint16_t", "Concat_int16_t", "Concat_int32_t", "Concat_uint32_t", "Concat_int64_t", "Concat_uint64_t", "Concat_float", "Concat_double", "Concat"}},
    {"Crop", {"Crop_uint8_t", "Crop_int8_t", "Crop_uint16_t", "Crop_int16_t", "Crop_int32_t", "Crop_int64_t", "Crop_float", "Crop_double", "Crop"}},
    {"CumSum", {"CumSum_uint8_t", "CumSum_int8_t", "CumSum_uint16_t", "CumSum_int16_t", "CumSum_int32_t", "CumSum_int64_t", "CumSum_float", "CumSum_double", "CumSum"}},
    {"Dim", {"Dim"}},
    {"DynExpand", {"DynExpand_uint8_t", "DynExpand_int8_t", "DynExpand_uint16_t", "DynExpand_int16_t", "DynExpand_int32_t", "DynExpand_int64_t", "DynExpand_float", "DynExpand_double", "DynExpand"}},
    {"DynRange", {"DynRange_uint8_t", "DynRange_int8_t", "DynRange_uint16_t", "DynRange_int16_t", "DynRange_int32_t", "DynRange_int64_t", "DynRange_float", "DynRange_double", "DynRange"}},
    {"DynReshape", {"DynReshape"}},
    {"DynTile", {"DynTile_uint8_t", "DynTile_int8_t", "DynTile_uint16_t", "DynTile_int16_t", "DynTile_int32_t", "DynTile_int64_t", "DynTile_float", "DynTile_double", "DynTile"}},
    {"Expand", {"Expand_uint8_t", "Expand_int8_t", "Expand_uint16_t", "Expand_int16_t", "Expand_int32_t", "Expand_int64_t", "Expand_float", "Expand_double", "Expand"}},
    {"ExpandAs", {"ExpandAs_uint8_t", "ExpandAs_int8_t", "ExpandAs_uint16_t", "ExpandAs_int16_t", "ExpandAs_int32_t", "ExpandAs_int64_t", "ExpandAs_float", "ExpandAs_double", "ExpandAs"}},
    {"ExpandDims", {"ExpandDims"}},
    {"Fill", {"Fill_uint8_t", "Fill_int8_t", "Fill_uint16_t", "Fill_int16_t", "Fill_int32_t", "Fill_int64_t", "Fill_float", "Fill_double", "Fill"}},
    {"Flip", {"Flip_uint8_t", "Flip_int8_t", "Flip_uint16_t", "Flip_int16_t", "Flip_int32_t", "Flip_int64_t", "Flip_float", "Flip_double", "Flip"}},
    {"GatherElements", {"GatherElements_uint8_t", "GatherElements_int8_t", "GatherElements_uint16_t", "GatherElements_int16_t", "GatherElements_int32_t", "GatherElements_int64_t", "GatherElements_float", "GatherElements_double", "GatherElements"}},
    {"GenBiasCPU", {"GenBiasCPU_uint8_t", "GenBiasCPU_int8_t", "GenBiasCPU_uint16_t", "GenBiasCPU_int16_t", "GenBiasCPU_int32_t", "GenBiasCPU_int64_t", "GenBiasCPU_float", "GenBiasCPU_double", "GenBiasCPU"}},
    {"InstanceNorm", {"InstanceNorm_float", "InstanceNorm_double", "InstanceNorm"}},
    {"LUT", {"LUT_uint8_t", "LUT_uint16_t", "LUT_uint32_t", "LUT_uint64_t", "LUT_int8_t", "LUT_int16_t", "LUT_int32_t", "LUT_int64_t", "LUT"}},
    {"MaxUnpool", {"MaxUnpool_uint8_t", "MaxUnpool_int8_t", "MaxUnpool_uint16_t", "MaxUnpool_int16_t", "MaxUnpool_int32_t", "MaxUnpool_int64_t", "MaxUnpool_float", "MaxUnpool_double", "MaxUnpool"}},
    {"NMSRotated", {"NMSRotated_float", "NMSRotated"}},
    {"NMS", {"NMS_float", "NMS_double", "NMS"}},
    {"AllNMS", {"AllNMS_float", "AllNMS_double", "AllNMS"}},
    {"ROIAlign", {"ROIAlign_uint8_t", "ROIAlign_int8_t", "ROIAlign_uint16_t", "ROIAlign_int16_t", "ROIAlign_int32_t", "ROIAlign_int64_t", "ROIAlign_float", "ROIAlign_double", "ROIAlign"}},
    {"ROIAlignRotated", {"ROIAlignRotated_float", "ROIAlignRotated"}},
    {"DynRepeat", {"DynRepeat_uint8_t", "DynRepeat_int8_t", "DynRepeat_uint16_t", "DynRepeat_int16_t", "DynRepeat_int32_t", "DynRepeat_int64_t", "DynRepeat_float", "DynRepeat_double", "DynRepeat"}},
    {"RoiBilinearCoefGen", {"RoiBilinearCoefGen_uint8_t", "RoiBilinearCoefGen_int8_t", "RoiBilinearCoefGen_uint16_t", "RoiBilinearCoefGen_int16_t", "RoiBilinearCoefGen_int32_t", "RoiBilinearCoefGen_int64_t", "RoiBilinearCoefGen_float", "RoiBilinearCoefGen_double", "RoiBilinearCoefGen"}},
    {"Roll", {"Roll_uint8_t", "Roll_int8_t", "Roll_uint16_t", "Roll_int16_t", "Roll_int32_t", "Roll_int64_t", "Roll_float", "Roll_double", "Roll"}},
    {"ScatterNd", {"ScatterNd_uint8_t", "ScatterNd_int8_t", "ScatterNd_uint16_t", "ScatterNd_int16_t", "ScatterNd_int32_t", "ScatterNd_int64_t", "ScatterNd_float", "ScatterNd_double", "ScatterNd"}},
    {"Select", {"Select_uint8_t", "Select_int8_t", "Select_uint16_t", "Select_int16_t", "Select_int32_t", "Select_int64_t", "Select_float", "Select_double", "Select"}},
    {"SelectShape", {"SelectShape"}},
    {"Shape", {"Shape"}},
    {"Split", {"Split_uint8_t", "Split_int8_t", "Split_uint16_t", "Split_int16_t", "Split_int32_t", "Split_int64_t", "Split_float", "Split_double", "Split"}},
    {"Squeeze", {"Squeeze"}},
    {"Tile", {"Tile_uint8_t", "Tile_int8_t", "Tile_uint16_t", "Tile_int16_t", "Tile_int32_t", "Tile_int64_t", "Tile_float", "Tile_double", "Tile"}},
    {"TopK", {"TopK_uint8_t", "TopK_int8_t", "TopK_uint16_t", "TopK_int16_t", "TopK_int32_t", "TopK_int64_t", "TopK_float", "TopK_double", "TopK"}},
    {"DynTopK", {"DynTopK_uint8_t", "DynTopK_int8_t", "DynTopK_uint16_t", "DynTopK_int16_t", "DynTopK_int32_t", "DynTopK_int64_t", "DynTopK_float", "DynTopK_double", "DynTopK"}},
    {"Upsample", {"Upsample_uint8_t", "Upsample_int8_t", "Upsample_uint16_t", "Upsample_int16_t", "Upsample_int32_t", "Upsample_int64_t", "Upsample_float", "Upsample_double", "Upsample"}},
    {"toFix32", {"toFix32_float", "toFix32"}},
    {"Abs", {"Abs_float", "Abs_double", "Abs_int8_t", "Abs_int16_t", "Abs_int32_t", "Abs_int64_t", "Abs"}},
    {"Add", {"Add_float", "Add_double", "Add_int8_t", "Add_int16_t", "Add_int32_t", "Add_int64_t", "Add_uint8_t", "Add_uint16_t", "Add_uint32_t", "Add_uint64_t", "Add"}},
    {"And", {"And"}},
    {"Atan", {"Atan_float", "Atan_double", "Atan"}},
    {"Ceil", {"Ceil_float", "Ceil_double", "Ceil"}},
    {"Cos", {"Cos_float", "Cos_double", "Cos"}},
    {"EQ", {"EQ_float", "EQ_double", "EQ_int8_t", "EQ_int16_t", "EQ_int32_t", "EQ_int64_t", "EQ_uint8_t", "EQ_uint16_t", "EQ_uint32_t", "EQ_uint64_t", "EQ"}},
    {"Floor", {"Floor_float", "Floor_double", "Floor"}},
    {"GT", {"GT_float", "GT_double", "GT_int8_t", "GT_int16_t", "GT_int32_t", "GT_int64_t", "GT_uint8_t", "GT_uint16_t", "GT_uint32_t", "GT_uint64_t", "GT"}},
    {"Gather", {"Gather_uint8_t", "Gather_int8_t", "Gather_uint16_t", "Gather_int16_t", "Gather_int32_t", "Gather_int64_t", "Gather_float", "Gather_double", "Gather"}},
    {"GatherNd", {"GatherNd_uint8_t", "GatherNd_int8_t", "GatherNd_uint16_t", "GatherNd_int16_t", "GatherNd_int32_t", "GatherNd_int64_t", "GatherNd_float", "GatherNd_double", "GatherNd"}},
    {"GridSampler", {"GridSampler_uint8_t", "GridSampler_int8_t", "GridSampler_uint16_t", "GridSampler_int16_t", "GridSampler_int32_t", "GridSampler_int64_t", "GridSampler_float", "GridSampler_double", "GridSampler"}},
    {"IndexMaxUnPool2D", {"IndexMaxUnPool2D_uint8_t", "IndexMaxUnPool2D_int8_t", "IndexMaxUnPool2D_uint16_t", "IndexMaxUnPool2D_int16_t", "IndexMaxUnPool2D_int32_t", "IndexMaxUnPool2D_int64_t", "IndexMaxUnPool2D_float", "IndexMaxUnPool2D_double", "IndexMaxUnPool2D"}},
    {"LT", {"LT_float", "LT_double", "LT_int8_t", "LT_int16_t", "LT_int32_t", "LT_int64_t", "LT_uint8_t", "LT_uint16_t", "LT_uint32_t", "LT_uint64_t", "LT"}},
    {"Log", {"Log_float", "Log_double", "Log"}},
    {"Log2", {"Log2_float", "Log2_double", "Log2"}},
    {"MaxPoolMask", {"MaxPoolMask_uint8_t", "MaxPoolMask_int8_t", "MaxPoolMask_uint16_t", "MaxPoolMask_int16_t", "MaxPoolMask_int32_t", "MaxPoolMask_int64_t", "MaxPoolMask_float", "MaxPoolMask_double", "MaxPoolMask"}},
    {"Maximum", {"Maximum_float", "Maximum_double", "Maximum_int8_t", "Maximum_int16_t", "Maximum_int32_t", "Maximum_int64_t", "Maximum_uint8_t", "Maximum_uint16_t", "Maximum_uint32_t", "Maximum_uint64_t", "Maximum"}},
    {"Minimum", {"Minimum_float", "Minimum_double", "Minimum_int8_t", "Minimum_int16_t", "Minimum_int32_t", "Minimum_int64_t", "Minimum_uint8_t", "Minimum_uint16_t", "Minimum_uint32_t", "Minimum_uint64_t", "Minimum"}},
    {"Mul", {"Mul_float", "Mul_double", "Mul_int8_t", "Mul_int16_t", "Mul_int32_t", "Mul_int64_t", "Mul_uint8_t", "Mul_uint16_t", "Mul_uint32_t", "Mul_uint64_t", "Mul"}},
    {"Neg", {"Neg_float", "Neg_double", "Neg_int8_t", "Neg_int16_t", "Neg_int32_t", "Neg_int64_t", "Neg"}},
    {"Not", {"Not_uint8_t", "Not"}},
    {"Pad", {"Pad_uint8_t", "Pad_int8_t", "Pad_uint16_t", "Pad_int16_t", "Pad_int32_t", "Pad_int64_t", "Pad_float", "Pad_double", "Pad"}},
    {"DynPad", {"DynPad_uint8_t", "DynPad_int8_t", "DynPad_uint16_t", "DynPad_int16_t", "DynPad_int32_t", "DynPad_int64_t", "DynPad_float", "DynPad_double", "DynPad"}},
    {"CeilPad", {"CeilPad_uint8_t", "CeilPad_int8_t", "CeilPad_uint16_t", "CeilPad_int16_t", "CeilPad_int32_t", "CeilPad_int64_t", "CeilPad_float", "CeilPad_double", "CeilPad"}},
    {"RealDiv", {"RealDiv_float", "RealDiv_double", "RealDiv_int8_t", "RealDiv_int16_t", "RealDiv_int32_t", "RealDiv_int64_t", "RealDiv_uint8_t", "RealDiv_uint16_t", "RealDiv_uint32_t", "RealDiv_uint64_t", "RealDiv"}},
    {"RealMod", {"RealMod_float", "RealMod_double", "RealMod_int8_t", "RealMod_int16_t", "RealMod_int32_t", "RealMod_int64_t", "RealMod_uint8_t", "RealMod_uint16_t", "RealMod_uint32_t", "RealMod_uint64_t", "RealMod"}},
    {"RearrangeCoefBias", {"RearrangeCoefBias_uint8_t", "RearrangeCoefBias_uint16_t", "RearrangeCoefBias"}},
    {"Min", {"Min_uint8_t", "Min_uint16_t", "Min_uint32_t", "Min_uint64_t", "Min_int8_t", "Min_int16_t", "Min_int32_t", "Min_int64_t", "Min_float", "Min_double", "Min"}},
    {"Max", {"Max_uint8_t", "Max_uint16_t", "Max_uint32_t", "Max_uint64_t", "Max_int8_t", "Max_int16_t", "Max_int32_t", "Max_int64_t", "Max_float", "Max_double", "Max"}},
    {"Mean", {"Mean_uint8_t", "Mean_uint16_t", "Mean_uint32_t", "Mean_uint64_t", "Mean_int8_t", "Mean_int16_t", "Mean_int32_t", "Mean_int64_t", "Mean_float", "Mean_double", "Mean"}},
    {"Prod", {"Prod_uint8_t", "Prod_uint16_t", "Prod_uint32_t", "Prod_uint64_t", "Prod_int8_t", "Prod_int16_t", "Prod_int32_t", "Prod_int64_t", "Prod_float", "Prod_double", "Prod"}},
    {"Sum", {"Sum_uint8_t", "Sum_uint16_t", "Sum_uint32_t", "Sum_uint64_t", "Sum_int8_t", "Sum_int16_t", "Sum_int32_t", "Sum_int64_t", "Sum_float", "Sum_double", "Sum"}},
    {"All", {"All_uint8_t", "All"}},
    {"Relu", {"Relu_uint8_t", "Relu_int8_t", "Relu_uint16_t", "Relu_int16_t", "Relu_int32_t", "Relu_int64_t", "Relu_float", "Relu_double", "Relu"}},
    {"Sin", {"Sin_float", "Sin_double", "Sin"}},
    {"StrideSlice", {"StrideSlice_uint8_t", "StrideSlice_int8_t", "StrideSlice_uint16_t", "StrideSlice_int16_t", "StrideSlice_int32_t", "StrideSlice_int64_t", "StrideSlice_float", "StrideSlice_double", "StrideSlice"}},
    {"DynStrideSlice", {"DynStrideSlice_uint8_t", "DynStrideSlice_int8_t", "DynStrideSlice_uint16_t", "DynStrideSlice_int16_t", "DynStrideSlice_int32_t", "DynStrideSlice_int64_t", "DynStrideSlice_float", "DynStrideSlice_double", "DynStrideSlice"}},
    {"Sub", {"Sub_float", "Sub_double", "Sub_int8_t", "Sub_int16_t", "Sub_int32_t", "Sub_int64_t", "Sub_uint8_t", "Sub_uint16_t", "Sub_uint32_t", "Sub_uint64_t", "Sub"}},
    {"Transpose", {"Transpose_uint8_t", "Transpose_int8_t", "Transpose_uint16_t", "Transpose_int16_t", "Transpose_int32_t", "Transpose_int64_t", "Transpose_float", "Transpose_double", "Transpose"}},
    {"TruncDiv", {"TruncDiv_float", "TruncDiv_double", "TruncDiv_int8_t", "TruncDiv_int16_t", "TruncDiv_int32_t", "TruncDiv_int64_t", "TruncDiv_uint8_t", "TruncDiv_uint16_t", "TruncDiv_uint32_t", "TruncDiv_uint64_t", "TruncDiv"}},
    {"Where", {"Where"}},
  };
  return families;
}

// Checks the table against itself without asking the registry anything, so a slip in editing the
// rows shows up here apart from any registration problem.
TEST(KeyVocabulary, HasAllKeysOnce) {
  std::set<std::string> seen;
  // Counts entries as written, repeats included, while the set holds distinct keys. The two agree
  // only when each insert succeeds.
  size_t count = 0;
  for (const auto& f : Vocabulary()) {
    for (const auto& k : f.keys) {
      // The second member of the insert result is false when the key is already in the set,
      // whether it came from the same row or another one. EXPECT does not stop the test, so one
      // run names each repeated key.
      EXPECT_TRUE(seen.insert(k).second) << "duplicate " << k;
      ++count;
    }
  }
  // Pins the number of rows, so a row that is dropped or added by accident fails even if its keys
  // are consistent. A new operator raises this figure by one and the key total below by the length
  // of its row: a nine-key row gives 84 and 632.
  EXPECT_EQ(Vocabulary().size(), 83u);
  // The total breaks down by row length: 39 rows of 9 keys, 17 of 11, 11 of 3, 8 of 1, 5 of 2, 2
  // of 7 and Cast with 20. That is 351 + 187 + 33 + 8 + 10 + 14 + 20 = 623.
  EXPECT_EQ(count, 623u);
}

// Asks the registry about one key at a time, so a failure names the exact key. It cannot notice a
// registered key that the table lacks; the comparison of the full listing covers that.
TEST(KeyVocabulary, LandedFamiliesAreRegisteredAndOthersAreNot) {
  for (const auto& f : Vocabulary()) {
    // Worked out once per row because a family lands as a whole: all its keys share one expected
    // state. As the set and table stand, each of the 83 rows is landed, and the value turns false
    // for a row whose name is not in the set.
    const bool landed = kLanded.count(f.op) != 0;
    for (const auto& k : f.keys) {
      // Comparing the two booleans covers both directions: a missing creator fails for a landed
      // family, and a present one fails for a family that has not landed.
      EXPECT_EQ(Registry::GetRegistry()->GetCreator(k) != nullptr, landed) << k;
      // A registered creator does not by itself show that an object comes out of it, so landed
      // keys are also created. Keys of other families are expected to have no creator, so creation
      // is not tried for them.
      if (landed) {
        EXPECT_NE(CreateOpPlugin(k), nullptr) << k;
      }
    }
  }
}

// Compares the whole listing in one step, which catches both a missing key and an extra one that
// is in no row of the table.
TEST(KeyVocabulary, TheRegistryListsExactlyTheLandedKeysSorted) {
  std::vector<std::string> want;
  for (const auto& f : Vocabulary()) {
    if (kLanded.count(f.op) != 0) want.insert(want.end(), f.keys.begin(), f.keys.end());
  }
  // Sorting uses plain character order, and Keys() has to return the same order for the vectors to
  // be equal. Capitals sort before the underscore and the underscore before small letters, so
  // AllNMS and AllReduce come before All_uint8_t, Min_double comes before Minimum, and the toFix32
  // keys end the list.
  std::sort(want.begin(), want.end());
  // Vector equality needs the same length, the same strings and the same positions, so a key
  // listed twice or out of order fails as well.
  EXPECT_EQ(Registry::GetRegistry()->Keys(), want);
}

// Shows that a key without a type suffix gives the same class as the _float key. For example, Add
// must match Add_float in type and differ from Add_double.
TEST(KeyVocabulary, BareKeysCreateTheFloatInstance) {
  // An operator belongs in this list only if it has both a _float and a _double key, since the
  // loop creates both. And, with its bare key alone, or toFix32, which has no _double key, would
  // not fit. The list is a selection: Mul and Mean have both keys but are not checked here.
  for (const char* op : {"Add", "Sub", "Abs", "Neg", "Atan", "Ceil", "Cos", "Floor", "Log", "Log2", "Sin", "Relu",
                         "Min", "Max", "Prod", "Sum", "ArgMax", "CumSum", "TopK", "DynTopK",
                         "GatherElements", "ScatterNd", "Select"}) {
    auto bare = CreateOpPlugin(op);
    auto typed = CreateOpPlugin(std::string(op) + "_float");
    // These two checks are ASSERTs because the pointers are dereferenced further down. A null ends
    // the whole test at once, so the operators after it in the list are not tried.
    ASSERT_NE(bare, nullptr);
    ASSERT_NE(typed, nullptr);
    // Both objects are still held at this point, so differing addresses mean two separate
    // instances and not one object shared between the two keys.
    EXPECT_NE(bare.get(), typed.get());
    // For a polymorphic class, typeid of a dereferenced pointer gives the type of the actual
    // object rather than that of the declared base, which is what lets this tell the float class
    // from the double one.
    EXPECT_EQ(typeid(*bare), typeid(*typed)) << op;
    // Guards the check above: if one class served all element types, the bare and float types
    // would match without proving anything. The temporary may go away after this statement because
    // type_info objects last for the whole program.
    EXPECT_NE(typeid(*bare), typeid(*CreateOpPlugin(std::string(op) + "_double"))) << op;
    // The name check works on operator names and not on registry keys: Add is accepted while
    // Add_float is refused, although both can be created.
    EXPECT_TRUE(CheckOpPluginName(op));
    EXPECT_FALSE(CheckOpPluginName(std::string(op) + "_float"));
  }
}

}  // namespace
