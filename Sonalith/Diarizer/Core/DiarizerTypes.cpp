/*
 * Records and reports per-stage pipeline timings, builds timed speaker segments and codes chunk
 * embeddings and timings to and from JSON. A static table of names paired with member pointers
 * lets stagePercentages and bottleneckStage walk the six stages in one loop instead of naming each
 * field. The timing constructor derives both totals from the stages, but decoding reads the totals
 * as stored. Decoders are templates shared by the plain and ordered JSON overloads.
 */
#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"

#include "Sonalith/Diarizer/Core/RecordCodingImpl.hpp"

namespace sonalith {

namespace {

// The member pointer lets one loop read any stage's seconds from a PipelineTimings.
struct Stage {
  const char* name;
  double PipelineTimings::*seconds;
};

// Six stages only; the two totals are excluded. Array order decides ties in bottleneckStage.
constexpr Stage kStages[] = {
    {"Model Compilation", &PipelineTimings::modelCompilationSeconds},
    {"Audio Loading", &PipelineTimings::audioLoadingSeconds},
    {"Segmentation", &PipelineTimings::segmentationSeconds},
    {"Embedding Extraction", &PipelineTimings::embeddingExtractionSeconds},
    {"Speaker Clustering", &PipelineTimings::speakerClusteringSeconds},
    {"Post Processing", &PipelineTimings::postProcessingSeconds},
};

template <typename Json>
ChunkEmbedding decodeChunkEmbedding(const Json& json) {
  record_coding::Reader<Json> r(json, "ChunkEmbedding");
  ChunkEmbedding e;
  e.speakerId = r.text("speakerId");
  e.chunkIndex = r.integer("chunkIndex");
  e.speakerIndex = r.integer("speakerIndex");
  e.startTimeSeconds = r.number("startTimeSeconds");
  e.endTimeSeconds = r.number("endTimeSeconds");
  e.embedding256 = r.template numbers<float>("embedding256");
  // rho128 is decoded as doubles, while embedding256 is decoded as floats.
  e.rho128 = r.template numbers<double>("rho128");
  return e;
}

template <typename Json>
PipelineTimings decodePipelineTimings(const Json& json) {
  record_coding::Reader<Json> r(json, "PipelineTimings");
  PipelineTimings t;
  t.modelCompilationSeconds = r.number("modelCompilationSeconds");
  t.audioLoadingSeconds = r.number("audioLoadingSeconds");
  t.segmentationSeconds = r.number("segmentationSeconds");
  t.embeddingExtractionSeconds = r.number("embeddingExtractionSeconds");
  t.speakerClusteringSeconds = r.number("speakerClusteringSeconds");
  t.postProcessingSeconds = r.number("postProcessingSeconds");
  t.totalInferenceSeconds = r.number("totalInferenceSeconds");
  t.totalProcessingSeconds = r.number("totalProcessingSeconds");
  return t;
}

}  // namespace

// Every segment gets a fresh random id, so two segments built from identical values still differ.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id(Uuid::random()),
      speakerId(std::move(speakerId)),
      embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds),
      qualityScore(qualityScore) {}

// Example: stages 1, 2, 3, 4, 5, 6 give totalInferenceSeconds 3 + 4 + 5 = 12 and
// totalProcessingSeconds 21.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

// Empty when the total is zero, negative or NaN. Example: segmentation 3 of a total of 21 gives
// about 14.29. The shares add to 100 only when the stored total equals the stage sum, which
// decoding does not enforce. The std::map orders the keys alphabetically, not by stage order.
std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> out;
  if (!(totalProcessingSeconds > 0)) return out;
  for (const Stage& s : kStages) out[s.name] = this->*s.seconds / totalProcessingSeconds * 100.0;
  return out;
}

// Strict > keeps the earliest stage on ties, so all-zero timings report "Model Compilation"; NaN
// seconds never win.
std::string PipelineTimings::bottleneckStage() const {
  const Stage* best = &kStages[0];
  for (const Stage& s : kStages) {
    if (this->*s.seconds > this->*best->seconds) best = &s;
  }
  return best->name;
}

nlohmann::ordered_json toJson(const ChunkEmbedding& e) {
  nlohmann::ordered_json j;
  j["speakerId"] = e.speakerId;
  j["chunkIndex"] = e.chunkIndex;
  j["speakerIndex"] = e.speakerIndex;
  j["startTimeSeconds"] = e.startTimeSeconds;
  j["endTimeSeconds"] = e.endTimeSeconds;
  j["embedding256"] = e.embedding256;
  j["rho128"] = e.rho128;
  return j;
}

// The totals are written too, and the decoder reads them back instead of recomputing them.
nlohmann::ordered_json toJson(const PipelineTimings& t) {
  nlohmann::ordered_json j;
  j["modelCompilationSeconds"] = t.modelCompilationSeconds;
  j["audioLoadingSeconds"] = t.audioLoadingSeconds;
  j["segmentationSeconds"] = t.segmentationSeconds;
  j["embeddingExtractionSeconds"] = t.embeddingExtractionSeconds;
  j["speakerClusteringSeconds"] = t.speakerClusteringSeconds;
  j["postProcessingSeconds"] = t.postProcessingSeconds;
  j["totalInferenceSeconds"] = t.totalInferenceSeconds;
  j["totalProcessingSeconds"] = t.totalProcessingSeconds;
  return j;
}

// One overload per JSON flavour, all routed to the shared templates.
ChunkEmbedding chunkEmbeddingFromJson(const nlohmann::json& json) { return decodeChunkEmbedding(json); }
ChunkEmbedding chunkEmbeddingFromJson(const nlohmann::ordered_json& json) { return decodeChunkEmbedding(json); }
PipelineTimings pipelineTimingsFromJson(const nlohmann::json& json) { return decodePipelineTimings(json); }
PipelineTimings pipelineTimingsFromJson(const nlohmann::ordered_json& json) { return decodePipelineTimings(json); }

}  // namespace sonalith
