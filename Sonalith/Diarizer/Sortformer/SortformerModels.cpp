/*
 * Loads the streaming Sortformer model, either from a local package or from the hub, and runs one
 * step of it. Both loaders use recommendedComputeUnits unless the caller passes units, time the
 * whole load, and hand the model to the constructor. The constructor allocates the six input
 * arrays once. runMainModel writes the chunk, FIFO and cache embeddings and their lengths into
 * those arrays and predicts. It then reads back the predictions, the subsampled chunk length and
 * the chunk embeddings, accepting either of two names for each output. parseEmbeddedConfig reads
 * the model's geometry from its metadata.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerModels.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>

#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerFormat.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Base/SystemInfo.hpp"

namespace sonalith {

namespace {

using Clock = std::chrono::steady_clock;
using platform::MultiArrayDataType;

// Built on first call and shared by every logging function in this file.
const AppLogger& logger() {
  static const AppLogger l("SortformerModels");
  return l;
}

// Measured on the steady clock, so load timings are unaffected by wall-clock changes.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }


// Copies into the array's contiguous storage and zeroes the rest; longer input is cut.
void fill(platform::MultiArray& array, std::span<const float> values) {
  // Arrays of any other element type are left untouched, neither filled nor zeroed.
  if (array.dataType() != MultiArrayDataType::Float32) return;
  float* data = array.data<float>();
  const auto total = static_cast<size_t>(array.count());
  // Input longer than the array keeps only its first count() values.
  const size_t n = std::min(values.size(), total);
  std::copy_n(values.begin(), n, data);
  // The arrays are reused between steps. Writing 3 frames' worth into storage sized for 5
  // therefore zeroes the last 2 instead of leaving the previous step's values there.
  std::fill(data + n, data + total, 0.0f);
}

// An optional sign, then decimal digits only.
std::optional<int64_t> parseInteger(const std::string& text) {
  std::string_view body = text;
  const bool negative = !body.empty() && body.front() == '-';
  // std::from_chars rejects a leading '+', so the sign is stripped here and only a minus is put
  // back below. '+12' parses as 12, while '-', an empty string or ' 12' fail the digit check.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty() || !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string digits = (negative ? "-" : "") + std::string(body);
  int64_t value = 0;
  // Too many digits for int64_t make from_chars report out of range, which becomes nullopt like
  // any other failure.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> firstInteger(const platform::DictionaryFeatureProvider& outputs, const std::string& name) {
  const auto array = outputs.multiArray(name);
  // An absent or empty array gives nullopt, so the caller can try the other output name.
  if (!array || array->count() < 1) return std::nullopt;
  // Only element 0 is read; any later elements are ignored.
  return static_cast<int64_t>(array->value(0));
}

}  // namespace

std::optional<std::vector<float>> readFloatOutput(const platform::DictionaryFeatureProvider& outputs,
                                                  const std::string& name) {
  const auto array = outputs.multiArray(name);
  if (!array) return std::nullopt;
  // Integer outputs are refused; half-precision ones are accepted and converted by toFloats.
  if (array->dataType() != MultiArrayDataType::Float32 && array->dataType() != MultiArrayDataType::Float16) {
    return std::nullopt;
  }
  return array->toFloats();
}

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::Model> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      preEncoderDims_(config.preEncoderDims),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // A null model is refused here, so the other methods dereference mainModel_ without checking.
  if (!mainModel_) throw SortformerError::modelLoadFailed("no model");
  auto& pool = *memoryOptimizer_;
  // Each input array is allocated once at its full configured shape. runMainModel rewrites them
  // every step, so shorter FIFO or cache contents are zero-padded rather than reshaped.
  chunkArray_ = pool.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, MultiArrayDataType::Float32);
  fifoArray_ = pool.createAlignedArray({1, config.fifoLen, config.preEncoderDims}, MultiArrayDataType::Float32);
  spkcacheArray_ =
      pool.createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, MultiArrayDataType::Float32);
  // The three length inputs are single Int32 values, which runMainModel writes from its int64
  // arguments.
  chunkLengthArray_ = pool.createAlignedArray({1}, MultiArrayDataType::Int32);
  fifoLengthArray_ = pool.createAlignedArray({1}, MultiArrayDataType::Int32);
  spkcacheLengthArray_ = pool.createAlignedArray({1}, MultiArrayDataType::Int32);
}

platform::ModelConfiguration SortformerModels::defaultConfiguration() {
  return MLModelConfigurationUtils::diarizerDefaultConfiguration();
}

platform::ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
  // Reads the host's physical memory at call time; the overload below takes the source as a
  // parameter.
  return recommendedComputeUnits(config, [] { return SystemInfo::readHostFacts().physicalMemoryBytes; });
}

platform::ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                                 const MemorySource& memory) {
  using ModelNames::Sortformer::Variant;
  const bool highContext =
      config.modelVariant == Variant::highContextV2 || config.modelVariant == Variant::highContextV2_1;
  // Only the two high-context variants at fp16 are ever moved off the default. Every other variant
  // or precision gets all units regardless of memory.
  if (!highContext || config.precision != ModelNames::Sortformer::ModelPrecision::fp16) return platform::ComputeUnits::all;
  // Bytes to GiB: 8589934592 bytes is exactly 8.0 and still gets all units, while 6442450944 bytes
  // is 6.0 and falls through to CPU-only with a warning.
  const double gib = static_cast<double>(memory()) / static_cast<double>(uint64_t{1} << 30);
  if (gib >= 8.0) return platform::ComputeUnits::all;
  const char* name = config.modelVariant == Variant::highContextV2 ? "highContextV2" : "highContextV2_1";
  logger().warning(std::string("Loading large fp16 ") + name + " head on a " + fixedDecimals(gib, 1) +
                   "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
                   "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass computeUnits "
                   "explicitly to override.");
  return platform::ComputeUnits::cpuOnly;
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::parseEmbeddedConfig(
    const platform::ModelDescription& description) {
  EmbeddedConfig c;
  // The five metadata keys and the field each one fills, parsed in this order.
  const std::pair<const char*, int64_t*> keys[] = {{"chunk_len", &c.chunkLen},
                                                    {"chunk_left_context", &c.chunkLeftContext},
                                                    {"chunk_right_context", &c.chunkRightContext},
                                                    {"fifo_len", &c.fifoLen},
                                                    {"spkcache_len", &c.spkcacheLen}};
  for (const auto& [key, field] : keys) {
    const auto text = description.metadataValue(key);
    // Any missing or unparsable key discards the whole result, including fields already filled.
    if (!text) return std::nullopt;
    const auto value = parseInteger(*text);
    if (!value) return std::nullopt;
    *field = *value;
  }
  return c;
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
  return parseEmbeddedConfig(mainModel_->modelDescription());
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        std::optional<platform::ComputeUnits> computeUnits) {
  logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
  const auto start = Clock::now();
  logger().info("Compiling main model...");
  // The package is compiled on every call before loading, and the reported duration covers both
  // compile and load.
  const auto compiled = platform::Model::compileModel(mainModelPath);
  platform::ModelConfiguration configuration;
  // A caller's choice wins; otherwise the memory-based rule picks the units.
  configuration.computeUnits = computeUnits.value_or(recommendedComputeUnits(config));
  auto model = ModelHub::loadModel(compiled, configuration);
  logger().info("Loaded main Sortformer model (computeUnits=" +
                std::to_string(platform::rawValue(configuration.computeUnits)) + ")");
  const double duration = secondsSince(start);
  logger().info("Models loaded in " + fixedDecimals(duration, 2) + "s");
  return SortformerModels(config, std::move(model), duration);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       std::optional<std::filesystem::path> cacheDirectory,
                                                       std::optional<platform::ComputeUnits> computeUnits,
                                                       DownloadProgressHandler progressHandler, std::stop_token stop) {
  logger().info("Loading Sortformer models from HuggingFace...");
  const auto start = Clock::now();
  // A configuration without a variant names no bundle, so it fails before any download.
  if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  const auto directory = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
  // The bundle name depends on both variant and precision. It serves as the hub variant and as the
  // key looked up in the returned map.
  const std::string bundle = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
  logger().info("Downloading Sortformer models from HuggingFace from bundle: " + bundle + "...");
  const auto units = computeUnits.value_or(recommendedComputeUnits(config));
  ModelHub::LoadOptions options;
  options.variant = bundle;
  options.progressHandler = std::move(progressHandler);
  options.stop = stop;
  // The stop token and progress handler go to the hub unchanged, and the measured time includes
  // any download.
  auto models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, units, options);
  const auto found = models.find(bundle);
  // A missing entry and a null model for the bundle are both reported as a load failure.
  if (found == models.end() || !found->second) {
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  }
  const double duration = secondsSince(start);
  logger().info("Sortformer models loaded from HuggingFace in " + fixedDecimals(duration, 2) + "s");
  return SortformerModels(config, found->second, duration);
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 int64_t spkcacheLength, std::span<const float> fifo,
                                                                 int64_t fifoLength, const SortformerConfig&) const {
  // fill needs a mutable array and this method is const, so fill is given local handles to the
  // member arrays; the inputs below name the members themselves.
  auto chunkArray = chunkArray_;
  auto fifoArray = fifoArray_;
  auto spkcacheArray = spkcacheArray_;
  fill(chunkArray, chunk);
  fill(fifoArray, fifo);
  fill(spkcacheArray, spkcache);
  // Lengths are narrowed to Int32, the element type the length arrays were created with.
  chunkLengthArray_.data<int32_t>()[0] = static_cast<int32_t>(chunkLength);
  fifoLengthArray_.data<int32_t>()[0] = static_cast<int32_t>(fifoLength);
  spkcacheLengthArray_.data<int32_t>()[0] = static_cast<int32_t>(spkcacheLength);
  const platform::DictionaryFeatureProvider inputs({{"chunk", chunkArray_},
                                                    {"chunk_lengths", chunkLengthArray_},
                                                    {"spkcache", spkcacheArray_},
                                                    {"spkcache_lengths", spkcacheLengthArray_},
                                                    {"fifo", fifoArray_},
                                                    {"fifo_lengths", fifoLengthArray_}});
  const auto outputs = mainModel_->prediction(inputs);
  MainModelOutput out;
  // Each output is looked up first under its _out name and then under the plain name.
  auto preds = readFloatOutput(outputs, "speaker_preds_out");
  if (!preds) preds = readFloatOutput(outputs, "speaker_preds");
  if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
  out.predictions = std::move(*preds);
  auto length = firstInteger(outputs, "chunk_pre_encoder_lengths_out");
  if (!length) length = firstInteger(outputs, "chunk_pre_encoder_lengths");
  if (!length) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
  out.chunkLength = *length;
  std::string embsName = "chunk_pre_encoder_embs_out";
  auto embs = readFloatOutput(outputs, embsName);
  // The assignment inside the call leaves embsName as the last name tried, so the size error below
  // names the output actually read.
  if (!embs) embs = readFloatOutput(outputs, embsName = "chunk_pre_encoder_embs");
  if (!embs) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
  // A length the embeddings cannot back would make the update read past them.
  if (out.chunkLength < 0 || out.chunkLength * preEncoderDims_ > static_cast<int64_t>(embs->size())) {
    throw SortformerError::inferenceFailed(embsName + " holds " + std::to_string(embs->size()) +
                                           " values, fewer than the " + std::to_string(out.chunkLength) +
                                           " frames its length output reports");
  }
  out.chunkEmbeddings = std::move(*embs);
  return out;
}

}  // namespace sonalith
