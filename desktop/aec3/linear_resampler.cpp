/*
 * Moves a fractional read position over the input and blends the two neighbouring samples,
 * carrying position and last sample between calls.
 */
#include "desktop/aec3/linear_resampler.hpp"

#include <cmath>
#include <cstddef>

namespace desktop::aec3 {

void LinearResampler::process(std::span<const float> input, std::vector<float>& out) {
  if (step_ == 1.0) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  const auto n = static_cast<double>(input.size());
  // Since position_ < n, i + 1 is at most n and stays inside the block.
  auto sample = [&](std::size_t k) { return k == 0 ? last_ : input[k - 1]; };
  while (position_ < n) {
    const auto i = static_cast<std::size_t>(std::floor(position_));
    const float a = sample(i);
    const float b = sample(i + 1);
    const auto fraction = static_cast<float>(position_ - static_cast<double>(i));
    out.push_back(fraction * (b - a) + a);
    position_ += step_;
  }
  // Step 2 over 3 samples reads at 0 and 2, then starts the next block at 1.
  position_ -= n;
  if (!input.empty()) last_ = input.back();
}

}  // namespace desktop::aec3
