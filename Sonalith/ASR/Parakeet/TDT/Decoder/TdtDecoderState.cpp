/*
 * Owns the prediction network's hidden and cell arrays plus the optional last token, cached output
 * and time jump that travel between windows. `make` and the constructor start from zeroed arrays.
 * `from` makes independent arrays with the same contents. `update` takes the network's `h_out` and
 * `c_out` after a prediction and rejects any output whose shape or type differs from the slot.
 * `clear` returns everything to the start state.
 */
#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"

#include "Sonalith/ASR/Parakeet/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

}  // namespace

TdtDecoderState::TdtDecoderState(MultiArray hidden, MultiArray cell)
    : hiddenState(std::move(hidden)), cellState(std::move(cell)) {}

// Both arrays are [decoderLayers, 1, 640] Float32 and zeroed explicitly after allocation.
TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(ANEMemoryUtils::createAlignedArray({decoderLayers, 1, hiddenSize}, MultiArrayDataType::Float32, true)),
      cellState(ANEMemoryUtils::createAlignedArray({decoderLayers, 1, hiddenSize}, MultiArrayDataType::Float32, true)) {
  resetData(hiddenState, 0);
  resetData(cellState, 0);
}

TdtDecoderState TdtDecoderState::make(int decoderLayers) { return TdtDecoderState(decoderLayers); }

TdtDecoderState TdtDecoderState::from(const TdtDecoderState& source) {
  // The new arrays take the source's shape, so a copy of a two-layer state is two-layer too.
  // `predictorOutput` is not carried over.
  MultiArray hidden(source.hiddenState.shape(), MultiArrayDataType::Float32);
  MultiArray cell(source.cellState.shape(), MultiArrayDataType::Float32);
  copyData(hidden, source.hiddenState);
  copyData(cell, source.cellState);
  TdtDecoderState copy(std::move(hidden), std::move(cell));
  copy.lastToken = source.lastToken;
  copy.timeJump = source.timeJump;
  return copy;
}

void TdtDecoderState::update(const platform::FeatureProvider& output) {
  // A state of another shape would be fed back to the network and read past its end.
  auto take = [&output](const char* name, MultiArray& slot) {
    auto value = output.featureValue(name);
    // An absent or non-array output leaves the slot as it was. This covers a network that wrote
    // into the slot through an output backing.
    if (!value || !value->multiArrayValue()) return;
    const MultiArray& array = *value->multiArrayValue();
    // Float32 is required as well as the shape, since the arrays are read as floats on the next
    // call.
    if (array.shape() != slot.shape() || array.dataType() != MultiArrayDataType::Float32) {
      throw ASRError::processingFailed(std::string("Decoder state output ") + name + " has shape " +
                                       formatShape(array.shape()) + ", expected " + formatShape(slot.shape()));
    }
    slot = array;
  };
  take("h_out", hiddenState);
  take("c_out", cellState);
}

// Leaves the arrays allocated with their shapes unchanged, so the state can be reused without
// reallocating.
void TdtDecoderState::clear() {
  resetData(hiddenState, 0);
  resetData(cellState, 0);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

}  // namespace sonalith
