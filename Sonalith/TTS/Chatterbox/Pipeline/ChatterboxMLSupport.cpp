/*
 * Converts the runtime's half or single precision arrays into float vectors and into
 * half-precision state buffers. The conversion walks innermost rows, so padded outer strides are
 * honoured. forEachRow checks the layout and element type, then hands each row's element offset to
 * a callback. widen and narrow convert one such row. floatBuffer and seedState build on these;
 * seedState validates both arrays and every buffer before it writes anything. The remaining
 * helpers turn missing outputs, short arrays and bad table rows into processingFailed.
 */
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"

#include <cstring>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Platform/NeuralRuntime/StageTimer.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"

namespace sonalith {
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

// Formats values as "[a, b, c]" for error messages; an empty vector gives "[]".
std::string listText(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// Checks the layout and calls fn(rowOffset, row, inner) for every innermost row in order.
template <typename Fn>
void forEachRow(const MultiArray& array, Fn&& fn) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  // widen and narrow copy `inner` adjacent elements, so only a unit innermost stride can be read
  // this way.
  if (strides.empty() || strides.back() != 1) {
    throw ChatterboxError::processingFailed("innermost stride " + listText(strides) + " unsupported");
  }
  const auto type = array.dataType();
  if (type != MultiArrayDataType::Float16 && type != MultiArrayDataType::Float32) {
    throw ChatterboxError::processingFailed("unexpected MLMultiArray dataType " +
                                            std::to_string(platform::rawValue(type)));
  }
  const int64_t count = array.count();
  const int64_t inner = shape.empty() ? 1 : shape.back();
  // An empty array still passes the layout and type checks but never reaches fn.
  if (count == 0) return;
  // The max guards the division when the last dimension is 0.
  const int64_t rows = count / std::max<int64_t>(inner, 1);
  for (int64_t r = 0; r < rows; ++r) {
    int64_t offset = 0, rest = r;
    // Splits r into mixed-radix digits over every axis but the last, innermost first, and weights
    // each digit by its stride. Example: shape [2,3,4] with padded strides [16,4,1] and r = 4
    // gives 1·4 + 1·16 = 20.
    for (size_t axis = shape.size() - 1; axis-- > 0;) {
      offset += (rest % shape[axis]) * strides[axis];
      rest /= shape[axis];
    }
    // Rows arrive in logical order, so r × inner is the row's place in a dense row-major copy.
    fn(offset, r, inner);
  }
}

// Converts `n` elements of the array from element offset `offset` into floats.
void widen(const MultiArray& array, int64_t offset, int64_t n, float* out) {
  // forEachRow has already limited the type to these two, so anything that is not Float32 is read
  // as half precision.
  if (array.dataType() == MultiArrayDataType::Float32) {
    std::memcpy(out, array.data<float>() + offset, static_cast<size_t>(n) * sizeof(float));
    return;
  }
  const uint16_t* src = array.data<uint16_t>() + offset;
  for (int64_t i = 0; i < n; ++i) out[i] = platform::halfToFloat(src[i]);
}

// The inverse of widen: half sources are copied bitwise, and float sources are rounded through
// floatToHalf.
void narrow(const MultiArray& array, int64_t offset, int64_t n, uint16_t* out) {
  if (array.dataType() == MultiArrayDataType::Float16) {
    std::memcpy(out, array.data<uint16_t>() + offset, static_cast<size_t>(n) * sizeof(uint16_t));
    return;
  }
  const float* src = array.data<float>() + offset;
  for (int64_t i = 0; i < n; ++i) out[i] = platform::floatToHalf(src[i]);
}

}  // namespace

std::vector<float> ChatterboxMLSupport::floatBuffer(const MultiArray& array) {
  const platform::StageScope copying(platform::Stage::copy);
  std::vector<float> out;
  // Allocating inside the first callback means a layout or type failure throws before any
  // allocation, and an empty array returns an empty vector.
  bool sized = false;
  forEachRow(array, [&](int64_t offset, int64_t row, int64_t inner) {
    if (!sized) {
      out.resize(static_cast<size_t>(array.count()));
      sized = true;
    }
    // Padding is dropped: with inner 4, the row at source offset 20 lands at out[16..19].
    widen(array, offset, inner, out.data() + row * inner);
  });
  return out;
}

void ChatterboxMLSupport::seedState(platform::ModelState& state, const MultiArray& kvK, const MultiArray& kvV,
                                    int layerCount, int64_t layerElements) {
  // Both layouts are checked first, as reading them whole would.
  forEachRow(kvK, [](int64_t, int64_t, int64_t) {});
  forEachRow(kvV, [](int64_t, int64_t, int64_t) {});
  // Only the first `needed` logical values are copied; any values beyond them are ignored.
  const int64_t needed = static_cast<int64_t>(layerCount) * layerElements;
  if (kvK.count() < needed) throw ChatterboxError::processingFailed("kv_k holds fewer values than the decode state");
  if (kvV.count() < needed) throw ChatterboxError::processingFailed("kv_v holds fewer values than the decode state");
  std::vector<MultiArray> buffers;
  // Buffers are stored as k0, v0, k1, v1, …, so layer l's key buffer sits at 2l and its value
  // buffer at 2l + 1.
  buffers.reserve(static_cast<size_t>(layerCount) * 2);
  for (int n = 0; n < layerCount; ++n) {
    for (const char* prefix : {"kv_k_", "kv_v_"}) {
      const std::string name = prefix + std::to_string(n);
      MultiArray buffer;
      // The runtime's ModelError is rethrown as processingFailed, naming the missing buffer.
      try {
        buffer = state.stateBuffer(name);
      } catch (const platform::ModelError&) {
        throw ChatterboxError::processingFailed("state buffer " + name + " missing");
      }
      // narrow writes a dense half-precision run at buffer.data + at, so the buffer must be
      // Float16 and contiguous.
      if (buffer.dataType() != MultiArrayDataType::Float16 || !buffer.isContiguous() ||
          buffer.count() < layerElements) {
        throw ChatterboxError::processingFailed("state buffer " + name + " smaller than " +
                                                std::to_string(layerElements) + " half-precision values");
      }
      buffers.push_back(buffer);
    }
  }
  // Row by row from each array into the buffers: the element at logical index i goes to layer
  // i / layerElements at i mod layerElements.
  const auto copyInto = [&](const MultiArray& source, size_t which) {
    forEachRow(source, [&](int64_t offset, int64_t row, int64_t inner) {
      // A row can straddle a layer boundary, so it is split. Example: layerElements 10, inner 4,
      // row 2 starts at index 8. Two values go to layer 0 at 8–9, then two to layer 1 at 0–1, and
      // the source offset advances by the same amount.
      int64_t index = row * inner;
      int64_t left = inner;
      while (left > 0 && index < needed) {
        const int64_t layer = index / layerElements;
        const int64_t at = index % layerElements;
        const int64_t n = std::min(left, layerElements - at);
        auto& buffer = buffers[static_cast<size_t>(layer) * 2 + which];
        if (buffer.dataPointer()) narrow(source, offset + (index - row * inner), n, buffer.data<uint16_t>() + at);
        index += n;
        left -= n;
      }
    });
  };
  // which = 0 selects the key slots and 1 the value slots.
  copyInto(kvK, 0);
  copyInto(kvV, 1);
}

std::vector<float> ChatterboxMLSupport::readOutput(const platform::DictionaryFeatureProvider& out,
                                                   const std::string& name, size_t minimum, const char* missing) {
  // A missing output throws the caller's `missing` text; the size check runs only after the whole
  // array is converted.
  const auto array = out.multiArray(name);
  if (!array) throw ChatterboxError::processingFailed(missing);
  auto values = floatBuffer(*array);
  if (values.size() < minimum) {
    throw ChatterboxError::processingFailed("output \"" + name + "\" holds " + std::to_string(values.size()) +
                                            " values, fewer than " + std::to_string(minimum));
  }
  return values;
}

platform::MultiArray ChatterboxMLSupport::int32Scalar(int32_t value) {
  // A one-element Int32 array of shape [1], used for the models' length inputs.
  platform::MultiArray a({1}, platform::MultiArrayDataType::Int32);
  a.data<int32_t>()[0] = value;
  return a;
}

const float* ChatterboxMLSupport::row(const ChatterboxTables::Table& table, int64_t r, const char* what) {
  // Rows are cols floats wide in the flat values, so row r starts at r × cols; with 1024 columns,
  // row 3 starts at 3072.
  if (r < 0 || r >= table.rows) {
    throw ChatterboxError::processingFailed(std::string(what) + " row " + std::to_string(r) + " outside the table");
  }
  return table.values.data() + r * table.cols;
}

}  // namespace sonalith
