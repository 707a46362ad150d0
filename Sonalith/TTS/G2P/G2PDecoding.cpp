/*
 * Helpers that both G2P decoders share: greedyToken picks the next token from decoder logits, and
 * int32Row packs token ids into the row the models read.
 */
#include "Sonalith/TTS/G2P/G2PDecoding.hpp"

#include <cstring>
#include <limits>

namespace sonalith::g2p {
namespace {

template <class Read>
int64_t argmax(int64_t count, Read read) {
  int64_t best = 0;
  double max = -std::numeric_limits<double>::infinity();
  for (int64_t j = 0; j < count; ++j) {
    const double v = read(j);
    if (v > max) {
      max = v;
      best = j;
    }
  }
  return best;
}

}  // namespace

std::optional<int64_t> greedyToken(const platform::MultiArray& logits, int64_t rows) {
  using T = platform::MultiArrayDataType;
  const auto& shape = logits.shape();
  // The shape is checked before any pointer arithmetic. With shape [1, 5, V] and rows = 3, base is
  // 2 × strides[1], the third row of batch 0.
  if (rows < 1 || shape.size() != 3 || shape[0] < 1 || shape[1] < rows) return std::nullopt;
  const int64_t v = shape[2];
  // Steps along the vocabulary use the array's own stride rather than assuming a packed layout.
  const int64_t stride = logits.strides()[2];
  const int64_t base = (rows - 1) * logits.strides()[1];
  switch (logits.dataType()) {
    case T::Float32: {
      const float* p = logits.data<float>() + base;
      return argmax(v, [&](int64_t j) { return static_cast<double>(p[j * stride]); });
    }
    case T::Float64: {
      const double* p = logits.data<double>() + base;
      return argmax(v, [&](int64_t j) { return p[j * stride]; });
    }
    case T::Float16: {
      const uint16_t* p = logits.data<uint16_t>() + base;
      return argmax(v, [&](int64_t j) { return static_cast<double>(platform::halfToFloat(p[j * stride])); });
    }
    // Integer logits give nothing, as does any data type not listed.
    case T::Int32: return std::nullopt;
  }
  return std::nullopt;
}

platform::MultiArray int32Row(std::span<const int32_t> ids) {
  platform::MultiArray a = platform::MultiArray::allocate({1, static_cast<int64_t>(ids.size())},
                                                          platform::MultiArrayDataType::Int32,
                                                          {static_cast<int64_t>(ids.size()), 1},
                                                          ids.size() * sizeof(int32_t), false);
  // With no ids the copy is skipped, leaving a [1, 0] array.
  if (!ids.empty()) std::memcpy(a.data<int32_t>(), ids.data(), ids.size() * sizeof(int32_t));
  return a;
}

}  // namespace sonalith::g2p
