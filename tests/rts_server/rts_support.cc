/*
 * Builds block messages for test ops and handles the small files the tests need. RecordBytes fixes
 * a record's size as header plus descriptors; BlockOp lays records out by it, and RecordsOfBytes
 * works backwards from a total size to records that BlockOp can take with the same te.
 * WriteRtBasic replaces the configuration and reloads the store.
 */
#include "rts_support.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/rt_config.h"

namespace rts_test {

namespace {
constexpr uint32_t kDescBytes = 56;
uint32_t Header(bool te) { return te ? 24 : 12; }
uint32_t Slots(bool te) { return te ? 10 : 6; }
}  // namespace

uint32_t RecordBytes(bool te, const Rec& r) { return Header(te) + kDescBytes * r.descs; }

std::shared_ptr<TestOp> BlockOp(bool te, const std::vector<Rec>& recs) {
  auto op = std::make_shared<TestOp>();
  op->kind = te ? 1 : 2;
  std::vector<uint8_t> msg;
  for (size_t i = 0; i < recs.size(); ++i) {
    std::vector<uint8_t> rec(RecordBytes(te, recs[i]), 0);
    // One bit per present descriptor, from bit 0 up: 3 descriptors give 7. The shift needs descs
    // below 32.
    const uint32_t mask = (1u << recs[i].descs) - 1;
    const uint16_t len = static_cast<uint16_t>(rec.size());
    const uint32_t layer = static_cast<uint32_t>(i);
    if (te) {
      std::memcpy(&rec[0], &mask, 4);
      std::memcpy(&rec[4], &len, 2);
      std::memcpy(&rec[6], &recs[i].flags, 2);
      std::memcpy(&rec[20], &layer, 4);
    } else {
      // This layout has a 16-bit mask and no flags field, so the record's flags are ignored.
      const uint16_t m16 = static_cast<uint16_t>(mask);
      std::memcpy(&rec[0], &m16, 2);
      std::memcpy(&rec[2], &len, 2);
      std::memcpy(&rec[8], &layer, 4);
    }
    msg.insert(msg.end(), rec.begin(), rec.end());
  }
  op->bytes = static_cast<uint32_t>(msg.size());
  op->records = static_cast<uint32_t>(recs.size());
  op->words.resize((msg.size() + 3) / 4);
  std::memcpy(op->words.data(), msg.data(), msg.size());
  return op;
}

std::vector<Rec> RecordsOfBytes(bool te, uint32_t bytes) {
  // Tries the smallest count first. For te and 664 bytes, one record leaves 640, not a multiple of
  // 56; two leave 616, which is 11 descriptors, split 10 and 1.
  for (uint32_t n = 1; n * Header(te) <= bytes; ++n) {
    const uint32_t rest = bytes - n * Header(te);
    if (rest % kDescBytes != 0 || rest / kDescBytes > n * Slots(te)) continue;
    uint32_t descs = rest / kDescBytes;
    std::vector<Rec> recs(n);
    for (auto& r : recs) {
      r.descs = descs < Slots(te) ? descs : Slots(te);
      descs -= r.descs;
    }
    return recs;
  }
  // No count fits, for example when bytes is smaller than one header.
  return {};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteBytes(const std::string& path, size_t n, char fill) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string data(n, fill);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void WriteRtBasic(const std::string& members) {
  // The temporary stream closes at the end of this statement, so the text is on file before Init
  // reads it.
  std::ofstream("rt_config.json") << "{\"rt_basic\": {" << members << "}}";
  // The store read (or generated) the file when the libraries loaded.
  rt_service::RtConfigPaser::Instance().Init();
}

}  // namespace rts_test
