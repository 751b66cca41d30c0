#pragma once
// The linear sample-rate converter used at every edge of the talk-audio path: stateful across
// blocks, one input sample of latency.

#include <span>
#include <vector>

namespace desktop::aec3 {

class LinearResampler {
 public:
  // `step`: input samples advanced per output sample (input rate / output rate).
  explicit LinearResampler(double step) : step_(step) {}

  // Converts one input block and appends the result to `out`. Position 0 is the previous block's
  // last sample, so consecutive blocks join without a seam.
  void process(std::span<const float> input, std::vector<float>& out);

  double step() const { return step_; }
  double position() const { return position_; }
  float last() const { return last_; }

 private:
  double step_;
  double position_ = 0.0;
  float last_ = 0.0f;
};

}  // namespace desktop::aec3
