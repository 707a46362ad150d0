/*
 * Loads a Nemotron 3 compiled model with its silence embedding and, for the split graph, its
 * pre-encode projection, from a folder or the hub cache. It then runs one chunk at a time. The
 * constructor checks every input and output the graph needs against the preset's shapes and types.
 * It preallocates the input arrays and the typed output backings in Buffers, which copies of the
 * object share through shared_ptr. run feeds the mel chunk, cache and FIFO to the monolithic
 * graph. runSplit first projects the chunk with BLAS and then packs cache, FIFO and chunk into one
 * masked array. Both write into the shared buffers, so calls must not overlap.
 */
#include "Sonalith/Diarizer/Nemotron3/Nemotron3Models.hpp"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "Sonalith/Catalog/ModelNamesDiarization.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Base/AppLogger.hpp"
#include "Base/AtomicFile.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

using Clock = std::chrono::steady_clock;

// One encoder frame is 8 × 128 = 1024 mel values, projected to 512 dims; 1024 × 512 fp32 values
// make 2,097,152 bytes.
constexpr int64_t projectionRows = 1024;
constexpr int64_t projectionBytes = projectionRows * 512 * 4;
constexpr const char* repoName = "Corvanti/nemotron-3-diarization-coreml";

const AppLogger& logger() {
  static const AppLogger l("Nemotron3Models");
  return l;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string twoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The first `bytes` bytes of a file, or nothing when it cannot be read that far.
std::optional<std::string> readPrefix(const fs::path& path, uint64_t bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;  // a FIFO would block the read
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<size_t>(bytes), '\0');
  // A file shorter than `bytes` fails the read and gives nothing.
  if (!in.read(data.data(), static_cast<std::streamsize>(bytes))) return std::nullopt;
  return data;
}

// Trailing bytes that do not make a whole float are dropped.
std::vector<float> asFloats(const std::string& bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::optional<uint64_t> fileSize(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

// Copies as many values as fit into the array's contiguous storage and zeroes the rest.
void fill(MultiArray& array, std::span<const float> values) {
  float* data = array.data<float>();
  // A shorter input, such as the final chunk, is zero-padded; extra input values are ignored.
  const auto total = static_cast<size_t>(array.count());
  const size_t n = std::min(values.size(), total);
  std::copy_n(values.begin(), n, data);
  std::fill(data + n, data + total, 0.0f);
}

// Length inputs are Int32, so a value outside that range throws instead of wrapping.
int32_t asInt32(const char* name, int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw Nemotron3Error::invalidState(std::string(name) + " " + std::to_string(value) + " does not fit 32 bits");
  }
  return static_cast<int32_t>(value);
}

// Assumes b > 0. Example: 17 and 8 give 3, and −17 and 8 give −2, the ceiling in both cases.
int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

}  // namespace

// Holds its own copy of the config, which runSplit uses for E, P and the limits on cache and FIFO
// lengths.
struct Nemotron3Models::Buffers {
  explicit Buffers(const Nemotron3Config& config) : config(config) {}
  Nemotron3Config config;
  ANEMemoryOptimizer memoryOptimizer;
  MultiArray chunkArray, chunkLengthArray, spkcacheArray, spkcacheLengthArray, fifoArray, fifoLengthArray;
  std::optional<MultiArray> packedArray, attnBiasArray, outputMaskArray;
  MultiArray predsBacking, hiresBacking;
  std::optional<MultiArray> embsBacking;
  platform::PredictionOptions predictionOptions;
  std::vector<float> encoded;  // the split graph's pre-encoded chunk
};

Nemotron3Models::Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<platform::Model> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : model_(std::move(model)),
      silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(preEncodeProjection)),
      compilationDuration_(compilationDuration) {
  // sizeProblem runs first, so the shape products computed below cannot overflow.
  if (const auto problem = config.sizeProblem()) throw Nemotron3Error::modelLoadFailed(*problem);
  if (!model_) throw Nemotron3Error::modelLoadFailed("no model");
  constexpr int64_t S = Nemotron3Config::numSpeakers;
  constexpr int64_t D = Nemotron3Config::preEncoderDims;
  const int64_t P = config.packedFrames();
  const int64_t E = config.chunkEncFrames();
  const bool split = config.splitGraph;

  // Every feature the graph needs, declared at the preset's shape: no call then reads a backing
  // the model did not write, and a model of another preset is refused here, not mid-stream.
  const auto& description = model_->modelDescription();
  using Feature = std::pair<std::string, std::vector<int64_t>>;
  // Both variants output P frames of 8 speakers and 8P high-resolution frames; only the monolithic
  // one adds the chunk embeddings.
  std::vector<Feature> inputs, outputs{{"speaker_preds", {1, P, S}},
                                       {"speaker_preds_10ms", {1, Nemotron3Config::upsampleFactor * P, S}}};
  if (split) {
    inputs = {{"packed", {1, P, D}}, {"attn_bias", {1, 1, 1, P}}, {"output_mask", {1, P, 1}}};
  } else {
    inputs = {{"chunk", {1, config.chunkMelFrames(), Nemotron3Config::melFeatures}},
              {"chunk_lengths", {1}},
              {"spkcache", {1, config.spkcacheLen, D}},
              {"spkcache_lengths", {1}},
              {"fifo", {1, config.fifoLen, D}},
              {"fifo_lengths", {1}}};
    outputs.push_back({"chunk_pre_encode_embs", {1, E, D}});
  }
  std::map<std::string, MultiArrayDataType> outputTypes;
  for (const auto& [list, isInput] : {std::pair{&inputs, true}, std::pair{&outputs, false}}) {
    for (const auto& [name, shape] : *list) {
      const auto* feature = isInput ? description.input(name) : description.output(name);
      if (!feature) {
        throw Nemotron3Error::modelLoadFailed(std::string("model declares no ") + (isInput ? "input " : "output ") +
                                              name);
      }
      const auto& c = feature->multiArrayConstraint;
      if (feature->type != platform::FeatureType::multiArray || !c.shapeConstraint.allows(shape)) {
        throw Nemotron3Error::modelLoadFailed(name + " is not declared as " + shapeText(shape) + " for this preset");
      }
      // Length inputs must be Int32 and other inputs Float32. Outputs may be fp16 or fp32, and
      // their types are recorded so each backing matches what the model writes.
      const bool lengths = name.ends_with("_lengths");
      const bool typed = isInput ? c.dataType == (lengths ? MultiArrayDataType::Int32 : MultiArrayDataType::Float32)
                                 : (c.dataType == MultiArrayDataType::Float16 || c.dataType == MultiArrayDataType::Float32);
      if (!typed) throw Nemotron3Error::modelLoadFailed(name + " has data type " + std::string(platform::dataTypeName(c.dataType)));
      if (!isInput) outputTypes[name] = c.dataType;
    }
  }
  // The projection must hold exactly 1024 × 512 floats, matching the sgemm in runSplit.
  if (split && (!preEncodeProjection_ || static_cast<int64_t>(preEncodeProjection_->size()) != projectionRows * D)) {
    throw Nemotron3Error::modelLoadFailed("the split graph needs the [1024, 512] pre-encode projection");
  }
  // With the current constants, 8 × 128 = 1024, so this holds.
  if (split && Nemotron3Config::subsamplingFactor * Nemotron3Config::melFeatures != projectionRows) {
    throw Nemotron3Error::modelLoadFailed("pre-encode projection rows do not match an encoder frame");
  }

  buffers_ = std::make_shared<Buffers>(config);
  auto& b = *buffers_;
  auto& pool = b.memoryOptimizer;
  b.chunkArray = pool.createAlignedArray({1, config.chunkMelFrames(), Nemotron3Config::melFeatures},
                                         MultiArrayDataType::Float32);
  b.spkcacheArray = pool.createAlignedArray({1, config.spkcacheLen, D}, MultiArrayDataType::Float32);
  b.fifoArray = pool.createAlignedArray({1, config.fifoLen, D}, MultiArrayDataType::Float32);
  b.chunkLengthArray = pool.createAlignedArray({1}, MultiArrayDataType::Int32);
  b.spkcacheLengthArray = pool.createAlignedArray({1}, MultiArrayDataType::Int32);
  b.fifoLengthArray = pool.createAlignedArray({1}, MultiArrayDataType::Int32);
  if (split) {
    b.packedArray = pool.createAlignedArray({1, P, D}, MultiArrayDataType::Float32);
    // The attention bias and output mask are plain arrays, not drawn from the aligned pool.
    b.attnBiasArray = MultiArray({1, 1, 1, P}, MultiArrayDataType::Float32);
    b.outputMaskArray = MultiArray({1, P, 1}, MultiArrayDataType::Float32);
    b.encoded.assign(static_cast<size_t>(E * D), 0.0f);
  }
  // Backings get the declared output types and are passed as output backings, so the prediction
  // can write into them.
  b.predsBacking = MultiArray({1, P, S}, outputTypes.at("speaker_preds"));
  b.hiresBacking = MultiArray({1, Nemotron3Config::upsampleFactor * P, S}, outputTypes.at("speaker_preds_10ms"));
  b.predictionOptions.outputBackings = {{"speaker_preds", b.predsBacking}, {"speaker_preds_10ms", b.hiresBacking}};
  if (!split) {
    b.embsBacking = MultiArray({1, E, D}, outputTypes.at("chunk_pre_encode_embs"));
    b.predictionOptions.outputBackings.emplace("chunk_pre_encode_embs", *b.embsBacking);
  }
}

std::vector<float> Nemotron3Models::floats(const MultiArray& array) { return readFloats(array); }

void Nemotron3Models::discardStaleCache(const fs::path& folder) {
  std::error_code error;
  // No folder means no cache, so there is nothing to discard.
  if (!fs::exists(folder, error)) return;
  const std::string expected(ModelNames::Nemotron3::weightsVersion);
  std::optional<std::string> found;
  // A marker is one short line; anything longer is no marker of ours.
  const auto marker = folder / std::string(ModelNames::Nemotron3::weightsVersionFile);
  // The marker is read only if it is a regular file of at most 4096 bytes, and it is compared
  // after trimming whitespace.
  if (const auto size = fileSize(marker); size && *size <= 4096) {
    if (const auto text = readPrefix(marker, *size)) found = trimWhitespace(*text);
  }
  // Any mismatch, including a missing marker in an existing folder, deletes the whole repository
  // folder.
  if (found && *found == expected) return;
  logger().info("Cached Nemotron 3 models are from " + (found ? *found : std::string("an earlier release")) +
                "; replacing with " + expected + ".");
  fs::remove_all(folder);
}

namespace {

struct Location {
  fs::path model;   // the compiled bundle
  fs::path assets;  // folder of the two asset files
};

Nemotron3Models loadFrom(const Nemotron3Config& config, const Location& where,
                         std::optional<platform::ComputeUnits> computeUnits, std::stop_token stop) {
  const auto start = Clock::now();
  fs::path bundle = where.model;
  // When the compiled bundle is absent, the sibling .mlpackage is compiled instead; without
  // either, loading fails.
  if (!fs::exists(bundle)) {
    auto package = bundle;
    package.replace_extension("mlpackage");
    if (!fs::exists(package)) {
      throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName + " nor its .mlpackage found at " +
                                            bundle.parent_path().string());
    }
    bundle = platform::Model::compileModel(package, stop);
  }
  auto configuration = MLModelConfigurationUtils::diarizerDefaultConfiguration();
  if (computeUnits) configuration.computeUnits = *computeUnits;
  auto model = ModelHub::loadModel(bundle, configuration, stop);

  constexpr int64_t D = Nemotron3Config::preEncoderDims;
  const auto silencePath = where.assets / std::string(ModelNames::Nemotron3::silenceEmbeddingFile);
  const auto silence = ModelHub::readAsset(silencePath, [&] {
    const auto silenceSize = fileSize(silencePath);
    if (!silenceSize) throw Nemotron3Error::modelLoadFailed("Missing learnable_sil_emb.bin in " + where.assets.string());
    // Sizes of 2048–2051 bytes all pass this test, and only the first 512 floats are read.
    if (*silenceSize / 4 != static_cast<uint64_t>(D)) {
      throw Nemotron3Error::modelLoadFailed("learnable_sil_emb.bin has " + std::to_string(*silenceSize / 4) +
                                            " floats, expected " + std::to_string(D));
    }
    auto bytes = readPrefix(silencePath, static_cast<uint64_t>(D) * 4);
    if (!bytes) throw Nemotron3Error::modelLoadFailed("Missing learnable_sil_emb.bin in " + where.assets.string());
    return *bytes;
  });

  std::optional<std::vector<float>> projection;
  if (config.splitGraph) {
    const auto path = where.assets / std::string(ModelNames::Nemotron3::preEncodeProjectionFile);
    const auto size = fileSize(path);
    projection = ModelHub::readAsset(path, [&] {
      std::optional<std::string> bytes;
      // Anything other than exactly 2,097,152 bytes is refused.
      if (size && *size == static_cast<uint64_t>(projectionBytes)) bytes = readPrefix(path, *size);
      if (!bytes) {
        throw Nemotron3Error::modelLoadFailed(
            "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + where.assets.string());
      }
      return asFloats(*bytes);
    });
  }
  const double elapsed = secondsSince(start);
  logger().info("Loaded Nemotron 3 diarization model in " + twoDecimals(elapsed) + "s");
  // The constructor then checks the model's declared features against this config.
  return Nemotron3Models(config, std::move(model), asFloats(silence), std::move(projection), elapsed);
}

}  // namespace

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      std::optional<platform::ComputeUnits> computeUnits, std::stop_token stop) {
  // The bundle and both asset files are expected directly in `directory`.
  return loadFrom(config, {directory / config.modelFileName, directory}, computeUnits, stop);
}

Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     std::optional<fs::path> cacheDirectory,
                                                     std::optional<platform::ComputeUnits> computeUnits,
                                                     DownloadProgressHandler progressHandler, std::stop_token stop) {
  // Layout is base/repository folder/"split" or "monolithic"/bundle, with the asset files at the
  // repository folder's root.
  const fs::path base = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
  const fs::path repoFolder = base / Repo::nemotron3Diarization.folderName();
  const std::string relative = config.hubSubdirectory() + "/" + config.modelFileName;
  const fs::path modelPath = repoFolder / config.hubSubdirectory() / config.modelFileName;
  // A cache with another weights marker is deleted before anything is loaded from it.
  discardStaleCache(repoFolder);

  ModelHub::LoadOptions loadOptions;
  loadOptions.stop = stop;
  loadOptions.ensure = [&] {
    ModelHub::SubdirectoryDownloadOptions options;
    options.config = DownloadConfig{1800, 1048576, 120, 4};
    options.stop = stop;
    // The presence of coremldata.bin is taken to mean the bundle is already downloaded.
    if (!fs::exists(modelPath / "coremldata.bin")) {
      logger().info("Downloading " + relative + " from " + repoName + "...");
      options.progressHandler = progressHandler;
      ModelHub::download(Repo::nemotron3Diarization, relative, repoFolder, options);
    }
    std::vector<std::string> missing;
    std::vector<std::string> required{std::string(ModelNames::Nemotron3::silenceEmbeddingFile)};
    if (config.splitGraph) required.emplace_back(ModelNames::Nemotron3::preEncodeProjectionFile);
    for (const auto& name : required) {
      if (!fs::exists(repoFolder / name)) missing.push_back(name);
    }
    if (!missing.empty()) {
      options.progressHandler = {};
      // The filter skips every path not in `missing`, so this second download fetches only the
      // absent asset files.
      options.shouldSkip = [missing](const std::string& path) {
        return std::find(missing.begin(), missing.end(), path) == missing.end();
      };
      ModelHub::download(Repo::nemotron3Diarization, "", repoFolder, options);
    }
    try {
      // The marker is written after the downloads, so the next load keeps this cache.
      writeFileAtomically(repoFolder / std::string(ModelNames::Nemotron3::weightsVersionFile),
                          std::string(ModelNames::Nemotron3::weightsVersion) + "\n");
    } catch (const std::exception&) {
      // The marker only saves a later download; the load goes on without it.
    }
  };
  std::set<std::string> requiredFiles{relative, std::string(ModelNames::Nemotron3::silenceEmbeddingFile)};
  if (config.splitGraph) requiredFiles.insert(std::string(ModelNames::Nemotron3::preEncodeProjectionFile));
  // The required files include the bundle path relative to the repository folder and the assets
  // that this variant reads.
  return ModelHub::loadWithRecovery(Repo::nemotron3Diarization, base, requiredFiles, loadOptions,
                                    [&] { return loadFrom(config, {modelPath, repoFolder}, computeUnits, stop); });
}

Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, int64_t chunkLength,
                                             const Nemotron3StreamingState& state,
                                             const Nemotron3Config& config) const {
  auto& b = *buffers_;
  // Only the monolithic configuration allocates the embeddings backing.
  if (b.embsBacking == std::nullopt) throw Nemotron3Error::invalidState("run called on a split configuration");
  Output out;
  auto clock = Clock::now();
  fill(b.chunkArray, chunk);
  fill(b.spkcacheArray, state.spkcache);
  fill(b.fifoArray, state.fifo);
  // Lengths are written after the fills; any length outside int32 throws before prediction.
  b.chunkLengthArray.data<int32_t>()[0] = asInt32("chunk length", chunkLength);
  b.spkcacheLengthArray.data<int32_t>()[0] = asInt32("speaker-cache length", state.spkcacheLength);
  b.fifoLengthArray.data<int32_t>()[0] = asInt32("FIFO length", state.fifoLength);
  const platform::DictionaryFeatureProvider inputs({{"chunk", b.chunkArray},
                                                    {"chunk_lengths", b.chunkLengthArray},
                                                    {"spkcache", b.spkcacheArray},
                                                    {"spkcache_lengths", b.spkcacheLengthArray},
                                                    {"fifo", b.fifoArray},
                                                    {"fifo_lengths", b.fifoLengthArray}});
  out.inputPrepSeconds = secondsSince(clock);
  clock = Clock::now();
  const auto result = model_->prediction(inputs, b.predictionOptions);
  out.predictSeconds = secondsSince(clock);
  clock = Clock::now();
  // If the result lacks a feature, the backing it should have written is read instead.
  out.predictions = floats(result.multiArray("speaker_preds").value_or(b.predsBacking));
  out.highResPredictions = floats(result.multiArray("speaker_preds_10ms").value_or(b.hiresBacking));
  out.chunkEmbeddings = floats(result.multiArray("chunk_pre_encode_embs").value_or(*b.embsBacking));
  // The length in encoder frames is rounded up; for example, 1040 mel frames give 130.
  out.chunkLength = ceilDiv(chunkLength, Nemotron3Config::subsamplingFactor);
  out.readbackSeconds = secondsSince(clock);
  (void)config;
  return out;
}

Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, int64_t chunkLength,
                                                  const Nemotron3StreamingState& state,
                                                  const Nemotron3Config& config) const {
  auto& b = *buffers_;
  if (!b.packedArray || !b.attnBiasArray || !b.outputMaskArray || !preEncodeProjection_) {
    throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
  }
  constexpr int64_t D = Nemotron3Config::preEncoderDims;
  const int64_t E = b.config.chunkEncFrames();
  const int64_t P = b.config.packedFrames();
  // Lengths are checked against both the config limits and the vectors, so the copies below stay
  // inside packed and the sources.
  if (state.spkcacheLength < 0 || state.spkcacheLength > b.config.spkcacheLen || state.fifoLength < 0 ||
      state.fifoLength > b.config.fifoLen || static_cast<int64_t>(state.spkcache.size()) < state.spkcacheLength * D ||
      static_cast<int64_t>(state.fifo.size()) < state.fifoLength * D) {
    throw Nemotron3Error::invalidState("cache or FIFO lengths exceed their arrays");
  }
  Output out;
  auto clock = Clock::now();
  // The chunk as E rows of an encoder frame's 8 × 128 mel values, times the projection.
  const float* rows = chunk.data();
  std::vector<float> padded;
  // A short final chunk is zero-padded to E × 1024 so the product reads whole rows.
  if (static_cast<int64_t>(chunk.size()) < E * projectionRows) {
    padded.assign(static_cast<size_t>(E * projectionRows), 0.0f);
    std::copy(chunk.begin(), chunk.end(), padded.begin());
    rows = padded.data();
  }
  // A small product: OpenBLAS's own threads would only contend with the runtime's, as the
  // language-model layer found too.
  if (openblas_get_num_threads() != 1) openblas_set_num_threads(1);
  // encoded[E × 512] = rows[E × 1024] × projection[1024 × 512], row-major, overwriting encoded.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(E), static_cast<int>(D),
              static_cast<int>(projectionRows), 1.0f, rows, static_cast<int>(projectionRows),
              preEncodeProjection_->data(), static_cast<int>(D), 0.0f, b.encoded.data(), static_cast<int>(D));

  // Only ceil(chunkLength / 8) encoder frames are real, clamped to 0..E.
  const int64_t valid = std::clamp<int64_t>(ceilDiv(chunkLength, Nemotron3Config::subsamplingFactor), 0, E);
  float* packed = b.packedArray->data<float>();
  float* at = packed;
  // Packed rows are cache rows, then FIFO rows, then the chunk's valid rows, then zeros. For
  // example, cache 100, FIFO 40 and 36 valid rows give n = 176 real rows out of P.
  at = std::copy_n(state.spkcache.data(), state.spkcacheLength * D, at);
  at = std::copy_n(state.fifo.data(), state.fifoLength * D, at);
  at = std::copy_n(b.encoded.data(), valid * D, at);
  const int64_t n = (at - packed) / D;
  std::fill(at, packed + P * D, 0.0f);
  float* bias = b.attnBiasArray->data<float>();
  float* mask = b.outputMaskArray->data<float>();
  for (int64_t i = 0; i < P; ++i) {
    // Real rows get a bias of 0 and a mask of 1; padded rows get −30000 and 0.
    bias[i] = i < n ? 0.0f : -30000.0f;
    mask[i] = i < n ? 1.0f : 0.0f;
  }
  const platform::DictionaryFeatureProvider inputs(
      {{"packed", *b.packedArray}, {"attn_bias", *b.attnBiasArray}, {"output_mask", *b.outputMaskArray}});
  out.inputPrepSeconds = secondsSince(clock);
  clock = Clock::now();
  const auto result = model_->prediction(inputs, b.predictionOptions);
  out.predictSeconds = secondsSince(clock);
  clock = Clock::now();
  out.predictions = floats(result.multiArray("speaker_preds").value_or(b.predsBacking));
  out.highResPredictions = floats(result.multiArray("speaker_preds_10ms").value_or(b.hiresBacking));
  // All E projected rows are returned, not only the valid ones; chunkLength says how many are
  // real.
  out.chunkEmbeddings = b.encoded;
  out.chunkLength = valid;
  out.readbackSeconds = secondsSince(clock);
  (void)config;
  return out;
}

}  // namespace sonalith
