#include "Sonalith/Shared/MultiArrayHelpers.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sonalith {

using platform::MultiArrayDataType;

void resetData(platform::MultiArray& array, double value) {
  const int64_t count = array.count();
  if (count == 0) return;
  if (array.isContiguous() && array.dataPointer() != nullptr) {
    if (value == 0) {
      std::memset(array.dataPointer(), 0, static_cast<std::size_t>(count) * platform::elementSize(array.dataType()));
      return;
    }
    switch (array.dataType()) {
      case MultiArrayDataType::Int32:
        std::fill_n(array.data<int32_t>(), count,
                    value != value ? 0 : static_cast<int32_t>(std::clamp(value, -2147483648.0, 2147483647.0)));
        return;
      case MultiArrayDataType::Float64: std::fill_n(array.data<double>(), count, value); return;
      case MultiArrayDataType::Float32: std::fill_n(array.data<float>(), count, static_cast<float>(value)); return;
      case MultiArrayDataType::Float16: break;
    }
  }
  for (int64_t i = 0; i < count; ++i) array.setValue(i, value);
}

void copyData(platform::MultiArray& receiver, const platform::MultiArray& source) {
  const int64_t count = receiver.count();
  if (source.count() < count) {
    throw std::invalid_argument("copyData: the source has fewer elements than the receiver");
  }
  if (source.shape() == receiver.shape()) {
    receiver.copyElementsFrom(source);  // one block when types and strides agree
    return;
  }
  for (int64_t i = 0; i < count; ++i) receiver.setValue(i, source.value(i));
}

platform::DictionaryFeatureProvider compatPrediction(const platform::Model& model,
                                                     const platform::FeatureProvider& input,
                                                     const platform::PredictionOptions& options) {
  return model.prediction(input, options);
}

}  // namespace sonalith
