// AllReduce: the two devices of a die swap one tensor each. Device d copies
// its input into output [own slot] ("output_index" 0: slot 0, else slot 1),
// publishes it, and copies the other device's input into the other slot.
//
// The exchange is counted: every Run of device d opens exchange number
// opened[d] + 1 and may only read the peer's data of the same number, so a
// device that starts its next exchange early never hands out or takes data
// of the previous one. A device leaves only after the peer has finished
// copying its input (the input stays valid until then). Waiting is on a
// condition variable; the wait for the peer to arrive is bounded, and a
// device that gives up withdraws its exchange before the peer can see it.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cpu_op/all_reduce.h"
#include "cpu_op/move_op.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

namespace {

struct DeviceSide {
  uint64_t opened = 0;    // exchanges this device has published
  uint64_t finished = 0;  // exchanges in which it has copied the peer's data
  bool inside = false;    // a Run of this device is in the exchange
  const void* data = nullptr;
  long bytes = 0;
};

struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  DeviceSide side[2];
  std::chrono::milliseconds wait_limit{60000};
};

Exchange& TheExchange() {
  static Exchange exchange;
  return exchange;
}

}  // namespace

std::chrono::milliseconds SetAllReduceWaitLimit(std::chrono::milliseconds limit) {
  Exchange& x = TheExchange();
  std::lock_guard<std::mutex> lock(x.mutex);
  const auto old = x.wait_limit;
  x.wait_limit = limit;
  return old;
}

template <typename T>
class AllReduceOpPlugin : public AttributedOpPlugin {
  bool ReadOutputIndex(long* index) const { return ReadAttribute(attrs_, "output_index", index); }

 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    if (input_shapes.empty()) return false;
    output_shapes.assign(2, input_shapes[0]);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 1) return false;
    return ShapeDerived({inputs[0].Shape()}, output_shapes);
  }

  void ReadRunAttributes() const override {
    long output_index = 0;
    static_cast<void>(ReadOutputIndex(&output_index));
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckInputsOutputs(inputs, 1, EXACTLY, outputs, 2, name_)) return false;
    long output_index = 0;
    if (!ReadOutputIndex(&output_index)) return false;
    const Tensor& in = inputs[0];
    const int device = in.DeviceId();
    if (device != 0 && device != 1) {
      std::printf("%s : device id %d has no peer; AllReduce runs on devices 0 and 1!\n", name_.c_str(), device);
      return false;
    }
    const long n = in.Bytes();
    for (int i = 0; i < 2; ++i) {
      if (outputs[i].Bytes() < n) {
        std::printf("%s : output %d holds %ld bytes, %ld are needed!\n", name_.c_str(), i, outputs[i].Bytes(), n);
        return false;
      }
    }
    const int own_slot = output_index != 0 ? 1 : 0;
    Tensor& own_out = outputs[own_slot];
    Tensor& peer_out = outputs[1 - own_slot];
    if (n > 0) std::memcpy(own_out.VirPtr(), in.VirPtr(), static_cast<size_t>(n));

    Exchange& x = TheExchange();
    DeviceSide& me = x.side[device];
    DeviceSide& peer = x.side[1 - device];
    std::unique_lock<std::mutex> lock(x.mutex);
    if (me.inside) {
      std::printf("%s : another AllReduce of device %d is already exchanging!\n", name_.c_str(), device);
      return false;
    }
    const uint64_t number = me.opened + 1;
    me.opened = number;
    me.inside = true;
    me.data = in.VirPtr();
    me.bytes = n;
    x.changed.notify_all();
    // The peer cannot open a later exchange before this one is finished, so
    // opened == number means its data is this exchange's.
    if (!x.changed.wait_for(lock, x.wait_limit, [&] { return peer.opened >= number; })) {
      // Nobody has read the data: withdraw the exchange.
      me.opened = number - 1;
      me.inside = false;
      me.data = nullptr;
      std::printf("%s : device %d waited %lld ms for device %d, which did not come!\n", name_.c_str(), device,
                  static_cast<long long>(x.wait_limit.count()), 1 - device);
      return false;
    }
    const long peer_bytes = peer.bytes;
    const bool same_size = peer_bytes == n;
    const void* peer_data = peer.data;
    if (same_size && n > 0) {
      // The peer's input stays valid until this device marks it copied.
      lock.unlock();
      std::memcpy(peer_out.VirPtr(), peer_data, static_cast<size_t>(n));
      lock.lock();
    }
    me.finished = number;
    x.changed.notify_all();
    // Both devices have arrived: the peer copies (or sees the size mismatch)
    // without waiting for anything, so this wait needs no bound.
    x.changed.wait(lock, [&] { return peer.finished >= number; });
    me.inside = false;
    me.data = nullptr;
    if (!same_size) {
      std::printf("%s : device %d has %ld bytes, device %d %ld; nothing was exchanged!\n", name_.c_str(), device, n,
                  1 - device, peer_bytes);
      return false;
    }
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(AllReduce, AllReduceOpPlugin, ZN_TYPES_EIGHT, float)
