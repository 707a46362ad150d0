#pragma once

#include <optional>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Platform/NeuralRuntime/FeatureValue.hpp"

namespace sonalith {

// The prediction network's state carried from one window to the next. Copies share the
// arrays (the decoder network writes into them in place); `TdtDecoderState(from)` is the
// deep copy.
struct TdtDecoderState {
  static constexpr int hiddenSize = 640;

  platform::MultiArray hiddenState;  // [layers, 1, 640] Float32
  platform::MultiArray cellState;    // [layers, 1, 640] Float32
  std::optional<int> lastToken;
  std::optional<platform::MultiArray> predictorOutput;
  std::optional<int> timeJump;

  // Zeroed arrays for `decoderLayers` layers; throws when they cannot be allocated.
  explicit TdtDecoderState(int decoderLayers);
  // Same as the constructor. Allocation failure throws as well: a dictation must not take
  // the process down.
  static TdtDecoderState make(int decoderLayers);
  // Independent copy: new arrays with the same contents, same last token and time jump, no
  // cached output (the copy's first decode feeds its last token again).
  static TdtDecoderState from(const TdtDecoderState& source);

  // Takes "h_out" / "c_out" from a decoder output when present.
  void update(const platform::FeatureProvider& decoderOutput);
  // Both arrays zeroed, the optional fields cleared.
  void clear();

 private:
  TdtDecoderState(platform::MultiArray hidden, platform::MultiArray cell);
};

}  // namespace sonalith
