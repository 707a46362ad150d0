/*
 * Pins model and asset file names to literal strings, and checks the functions that build names or
 * choose sets of required files. Fixed constants are compared row by row from a table. Builders
 * are run with chosen precisions, variants and environment settings. getRequiredModelNames is
 * driven across repositories and variant strings, with a count that fails when a Repo case has no
 * row. The last tests check that variant text rejected by isSafeRelativePath is refused by
 * builders or ignored by the dispatcher, and that each repository's default set is non-empty.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Base/Environment.hpp"

namespace sonalith {
namespace {

using Set = ModelNameSet;
using Env = std::map<std::string, std::string, std::less<>>;

// One pinned name: member is the printed label, actual is the constant viewed as a string_view,
// and expected is the literal it must equal.
struct NameRow {
  const char* member;
  std::string_view actual;
  const char* expected;
};

// Names of models on disk and on the hub; a changed character loses every cached download.
const NameRow kNames[] = {
    {"ASR::preprocessor", ModelNames::ASR::preprocessor, "Preprocessor"},
    {"ASR::preprocessorFile", ModelNames::ASR::preprocessorFile, "Preprocessor.mlmodelc"},
    {"ASR::encoder", ModelNames::ASR::encoder, "Encoder"},
    {"ASR::encoderFile", ModelNames::ASR::encoderFile, "Encoder.mlmodelc"},
    {"ASR::decoder", ModelNames::ASR::decoder, "Decoder"},
    {"ASR::decoderFile", ModelNames::ASR::decoderFile, "Decoder.mlmodelc"},
    {"ASR::joint", ModelNames::ASR::joint, "JointDecision"},
    {"ASR::jointFile", ModelNames::ASR::jointFile, "JointDecision.mlmodelc"},
    {"ASR::ctcHead", ModelNames::ASR::ctcHead, "CtcHead"},
    {"ASR::ctcHeadFile", ModelNames::ASR::ctcHeadFile, "CtcHead.mlmodelc"},
    {"ASR::jointV3File", ModelNames::ASR::jointV3File, "JointDecisionv3.mlmodelc"},
    {"ASR::encoderV2File", ModelNames::ASR::encoderV2File, "Encoder_v2.mlmodelc"},
    {"ASR::encoderInt4File", ModelNames::ASR::encoderInt4File, "EncoderInt4.mlmodelc"},
    {"ASR::vocabularyFile", ModelNames::ASR::vocabularyFile, "parakeet_vocab.json"},
    {"CTC::melSpectrogram", ModelNames::CTC::melSpectrogram, "MelSpectrogram"},
    {"CTC::audioEncoder", ModelNames::CTC::audioEncoder, "AudioEncoder"},
    {"CTC::melSpectrogramPath", ModelNames::CTC::melSpectrogramPath, "MelSpectrogram.mlmodelc"},
    {"CTC::audioEncoderPath", ModelNames::CTC::audioEncoderPath, "AudioEncoder.mlmodelc"},
    {"CTC::vocabularyPath", ModelNames::CTC::vocabularyPath, "vocab.json"},
    {"TDTJa::preprocessor", ModelNames::TDTJa::preprocessor, "Preprocessor"},
    {"TDTJa::preprocessorFile", ModelNames::TDTJa::preprocessorFile, "Preprocessor.mlmodelc"},
    {"TDTJa::encoder", ModelNames::TDTJa::encoder, "Encoder"},
    {"TDTJa::encoderFile", ModelNames::TDTJa::encoderFile, "Encoder.mlmodelc"},
    {"TDTJa::decoder", ModelNames::TDTJa::decoder, "Decoderv2"},
    {"TDTJa::decoderFile", ModelNames::TDTJa::decoderFile, "Decoderv2.mlmodelc"},
    {"TDTJa::joint", ModelNames::TDTJa::joint, "Jointerv2"},
    {"TDTJa::jointFile", ModelNames::TDTJa::jointFile, "Jointerv2.mlmodelc"},
    {"TDTJa::vocabularyFile", ModelNames::TDTJa::vocabularyFile, "vocab.json"},
    {"ParakeetEOU::encoder", ModelNames::ParakeetEOU::encoder, "streaming_encoder"},
    {"ParakeetEOU::encoderFile", ModelNames::ParakeetEOU::encoderFile, "streaming_encoder.mlmodelc"},
    {"ParakeetEOU::decoder", ModelNames::ParakeetEOU::decoder, "decoder"},
    {"ParakeetEOU::decoderFile", ModelNames::ParakeetEOU::decoderFile, "decoder.mlmodelc"},
    {"ParakeetEOU::joint", ModelNames::ParakeetEOU::joint, "joint_decision"},
    {"ParakeetEOU::jointFile", ModelNames::ParakeetEOU::jointFile, "joint_decision.mlmodelc"},
    {"ParakeetEOU::vocab", ModelNames::ParakeetEOU::vocab, "vocab.json"},
    {"NemotronStreaming::preprocessor", ModelNames::NemotronStreaming::preprocessor, "preprocessor"},
    {"NemotronStreaming::preprocessorFile", ModelNames::NemotronStreaming::preprocessorFile, "preprocessor.mlmodelc"},
    {"NemotronStreaming::encoder", ModelNames::NemotronStreaming::encoder, "encoder"},
    {"NemotronStreaming::encoderFile", ModelNames::NemotronStreaming::encoderFile, "encoder.mlmodelc"},
    {"NemotronStreaming::decoder", ModelNames::NemotronStreaming::decoder, "decoder"},
    {"NemotronStreaming::decoderFile", ModelNames::NemotronStreaming::decoderFile, "decoder.mlmodelc"},
    {"NemotronStreaming::joint", ModelNames::NemotronStreaming::joint, "joint"},
    {"NemotronStreaming::jointFile", ModelNames::NemotronStreaming::jointFile, "joint.mlmodelc"},
    {"NemotronStreaming::encoderInt8File", ModelNames::NemotronStreaming::encoderInt8File, "encoder/encoder_int8.mlmodelc"},
    {"NemotronStreaming::decoderJointFile", ModelNames::NemotronStreaming::decoderJointFile, "decoder_joint.mlmodelc"},
    {"NemotronStreaming::tokenizer", ModelNames::NemotronStreaming::tokenizer, "tokenizer.json"},
    {"NemotronStreaming::metadata", ModelNames::NemotronStreaming::metadata, "metadata.json"},
    {"NemotronMultilingualStreaming::preprocessor", ModelNames::NemotronMultilingualStreaming::preprocessor, "preprocessor"},
    {"NemotronMultilingualStreaming::preprocessorFile", ModelNames::NemotronMultilingualStreaming::preprocessorFile, "preprocessor.mlmodelc"},
    {"NemotronMultilingualStreaming::preprocessorPackage", ModelNames::NemotronMultilingualStreaming::preprocessorPackage, "preprocessor.mlpackage"},
    {"NemotronMultilingualStreaming::encoder", ModelNames::NemotronMultilingualStreaming::encoder, "encoder"},
    {"NemotronMultilingualStreaming::encoderFile", ModelNames::NemotronMultilingualStreaming::encoderFile, "encoder.mlmodelc"},
    {"NemotronMultilingualStreaming::encoderPackage", ModelNames::NemotronMultilingualStreaming::encoderPackage, "encoder.mlpackage"},
    {"NemotronMultilingualStreaming::decoder", ModelNames::NemotronMultilingualStreaming::decoder, "decoder"},
    {"NemotronMultilingualStreaming::decoderFile", ModelNames::NemotronMultilingualStreaming::decoderFile, "decoder.mlmodelc"},
    {"NemotronMultilingualStreaming::decoderPackage", ModelNames::NemotronMultilingualStreaming::decoderPackage, "decoder.mlpackage"},
    {"NemotronMultilingualStreaming::joint", ModelNames::NemotronMultilingualStreaming::joint, "joint"},
    {"NemotronMultilingualStreaming::jointFile", ModelNames::NemotronMultilingualStreaming::jointFile, "joint.mlmodelc"},
    {"NemotronMultilingualStreaming::jointPackage", ModelNames::NemotronMultilingualStreaming::jointPackage, "joint.mlpackage"},
    {"ParakeetUnified::decoderFile", ModelNames::ParakeetUnified::decoderFile, "parakeet_unified_decoder.mlmodelc"},
    {"ParakeetUnified::jointDecisionFile", ModelNames::ParakeetUnified::jointDecisionFile, "parakeet_unified_joint_decision_single_step.mlmodelc"},
    {"ParakeetUnified::offlineEncoderFp16File", ModelNames::ParakeetUnified::offlineEncoderFp16File, "parakeet_unified_encoder.mlmodelc"},
    {"ParakeetUnified::offlineEncoderInt8File", ModelNames::ParakeetUnified::offlineEncoderInt8File, "parakeet_unified_encoder_int8.mlmodelc"},
    {"ParakeetUnified::streamingEncoderFp16File", ModelNames::ParakeetUnified::streamingEncoderFp16File, "parakeet_unified_encoder_streaming_70_13_13.mlmodelc"},
    {"ParakeetUnified::streamingEncoderInt8File", ModelNames::ParakeetUnified::streamingEncoderInt8File, "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"},
    {"ParakeetUnified::vocab", ModelNames::ParakeetUnified::vocab, "vocab.json"},
    {"ParakeetUnified::metadata", ModelNames::ParakeetUnified::metadata, "metadata.json"},
    {"SenseVoice::preprocessor", ModelNames::SenseVoice::preprocessor, "SenseVoicePreprocessor"},
    {"SenseVoice::preprocessorFile", ModelNames::SenseVoice::preprocessorFile, "SenseVoicePreprocessor.mlmodelc"},
    {"SenseVoice::encoder", ModelNames::SenseVoice::encoder, "SenseVoiceSmall"},
    {"SenseVoice::encoderFile", ModelNames::SenseVoice::encoderFile, "SenseVoiceSmall.mlmodelc"},
    {"SenseVoice::encoderInt8", ModelNames::SenseVoice::encoderInt8, "SenseVoiceSmall_int8"},
    {"SenseVoice::encoderInt8File", ModelNames::SenseVoice::encoderInt8File, "SenseVoiceSmall_int8.mlmodelc"},
    {"SenseVoice::encoderFp32", ModelNames::SenseVoice::encoderFp32, "SenseVoiceSmall_fp32"},
    {"SenseVoice::encoderFp32File", ModelNames::SenseVoice::encoderFp32File, "SenseVoiceSmall_fp32.mlmodelc"},
    {"SenseVoice::vocabularyFile", ModelNames::SenseVoice::vocabularyFile, "vocab.json"},
    {"ParaformerZh::preprocessor", ModelNames::ParaformerZh::preprocessor, "ParaformerPreprocessor"},
    {"ParaformerZh::preprocessorFile", ModelNames::ParaformerZh::preprocessorFile, "ParaformerPreprocessor.mlmodelc"},
    {"ParaformerZh::encoder", ModelNames::ParaformerZh::encoder, "ParaformerEncoder"},
    {"ParaformerZh::encoderFile", ModelNames::ParaformerZh::encoderFile, "ParaformerEncoder.mlmodelc"},
    {"ParaformerZh::encoderInt8", ModelNames::ParaformerZh::encoderInt8, "ParaformerEncoder_int8"},
    {"ParaformerZh::encoderInt8File", ModelNames::ParaformerZh::encoderInt8File, "ParaformerEncoder_int8.mlmodelc"},
    {"ParaformerZh::cifAlphas", ModelNames::ParaformerZh::cifAlphas, "ParaformerCifAlphas"},
    {"ParaformerZh::cifAlphasFile", ModelNames::ParaformerZh::cifAlphasFile, "ParaformerCifAlphas.mlmodelc"},
    {"ParaformerZh::decoder", ModelNames::ParaformerZh::decoder, "ParaformerDecoder"},
    {"ParaformerZh::decoderFile", ModelNames::ParaformerZh::decoderFile, "ParaformerDecoder.mlmodelc"},
    {"ParaformerZh::decoderInt8", ModelNames::ParaformerZh::decoderInt8, "ParaformerDecoder_int8"},
    {"ParaformerZh::decoderInt8File", ModelNames::ParaformerZh::decoderInt8File, "ParaformerDecoder_int8.mlmodelc"},
    {"ParaformerZh::vocabularyFile", ModelNames::ParaformerZh::vocabularyFile, "vocab.json"},
    {"CohereTranscribe::encoder", ModelNames::CohereTranscribe::encoder, "cohere_encoder"},
    {"CohereTranscribe::decoderCacheExternal", ModelNames::CohereTranscribe::decoderCacheExternal, "cohere_decoder_cache_external"},
    {"CohereTranscribe::decoderCacheExternalV2", ModelNames::CohereTranscribe::decoderCacheExternalV2, "cohere_decoder_cache_external_v2"},
    {"CohereTranscribe::encoderCompiledFile", ModelNames::CohereTranscribe::encoderCompiledFile, "cohere_encoder.mlmodelc"},
    {"CohereTranscribe::decoderCacheExternalCompiledFile", ModelNames::CohereTranscribe::decoderCacheExternalCompiledFile, "cohere_decoder_cache_external.mlmodelc"},
    {"CohereTranscribe::decoderCacheExternalV2CompiledFile", ModelNames::CohereTranscribe::decoderCacheExternalV2CompiledFile, "cohere_decoder_cache_external_v2.mlmodelc"},
    {"CohereTranscribe::vocab", ModelNames::CohereTranscribe::vocab, "vocab.json"},
    {"Canary::preprocessor", ModelNames::Canary::preprocessor, "Preprocessor"},
    {"Canary::preprocessorFile", ModelNames::Canary::preprocessorFile, "Preprocessor.mlmodelc"},
    {"Canary::projection", ModelNames::Canary::projection, "Projection"},
    {"Canary::projectionFile", ModelNames::Canary::projectionFile, "Projection.mlmodelc"},
    {"Canary::encoder", ModelNames::Canary::encoder, "Encoder"},
    {"Canary::encoderInt4", ModelNames::Canary::encoderInt4, "EncoderInt4"},
    {"Canary::encoderInt8", ModelNames::Canary::encoderInt8, "EncoderInt8"},
    {"Canary::decoder", ModelNames::Canary::decoder, "Decoder"},
    {"Canary::decoderInt4", ModelNames::Canary::decoderInt4, "DecoderInt4"},
    {"Canary::decoderInt8", ModelNames::Canary::decoderInt8, "DecoderInt8"},
    {"Canary::vocabularyFile", ModelNames::Canary::vocabularyFile, "vocab.json"},
    {"VAD::sileroVad", ModelNames::VAD::sileroVad, "silero-vad-unified-256ms-v6.2.1"},
    {"VAD::sileroVadFile", ModelNames::VAD::sileroVadFile, "silero-vad-unified-256ms-v6.2.1.mlmodelc"},
    {"FsmnVad::preprocessor", ModelNames::FsmnVad::preprocessor, "FsmnVadPreprocessor"},
    {"FsmnVad::preprocessorFile", ModelNames::FsmnVad::preprocessorFile, "FsmnVadPreprocessor.mlmodelc"},
    {"FsmnVad::scorer", ModelNames::FsmnVad::scorer, "FsmnVad"},
    {"FsmnVad::scorerFile", ModelNames::FsmnVad::scorerFile, "FsmnVad.mlmodelc"},
    {"Diarizer::segmentation", ModelNames::Diarizer::segmentation, "pyannote_segmentation"},
    {"Diarizer::segmentationFile", ModelNames::Diarizer::segmentationFile, "pyannote_segmentation.mlmodelc"},
    {"Diarizer::embedding", ModelNames::Diarizer::embedding, "wespeaker_v2"},
    {"Diarizer::embeddingFile", ModelNames::Diarizer::embeddingFile, "wespeaker_v2.mlmodelc"},
    {"OfflineDiarizer::segmentation", ModelNames::OfflineDiarizer::segmentation, "Segmentation"},
    {"OfflineDiarizer::segmentationFile", ModelNames::OfflineDiarizer::segmentationFile, "Segmentation.mlmodelc"},
    {"OfflineDiarizer::segmentationPath", ModelNames::OfflineDiarizer::segmentationPath, "Segmentation.mlmodelc"},
    {"OfflineDiarizer::fbank", ModelNames::OfflineDiarizer::fbank, "FBank"},
    {"OfflineDiarizer::fbankFile", ModelNames::OfflineDiarizer::fbankFile, "FBank.mlmodelc"},
    {"OfflineDiarizer::fbankPath", ModelNames::OfflineDiarizer::fbankPath, "FBank.mlmodelc"},
    {"OfflineDiarizer::embedding", ModelNames::OfflineDiarizer::embedding, "Embedding"},
    {"OfflineDiarizer::embeddingFile", ModelNames::OfflineDiarizer::embeddingFile, "Embedding.mlmodelc"},
    {"OfflineDiarizer::embeddingPath", ModelNames::OfflineDiarizer::embeddingPath, "Embedding.mlmodelc"},
    {"OfflineDiarizer::pldaRho", ModelNames::OfflineDiarizer::pldaRho, "PldaRho"},
    {"OfflineDiarizer::pldaRhoFile", ModelNames::OfflineDiarizer::pldaRhoFile, "PldaRho.mlmodelc"},
    {"OfflineDiarizer::pldaRhoPath", ModelNames::OfflineDiarizer::pldaRhoPath, "PldaRho.mlmodelc"},
    {"OfflineDiarizer::pldaParameters", ModelNames::OfflineDiarizer::pldaParameters, "plda-parameters.json"},
    {"CampPlus::preprocessor", ModelNames::CampPlus::preprocessor, "CamPlusPreprocessor"},
    {"CampPlus::preprocessorFile", ModelNames::CampPlus::preprocessorFile, "CamPlusPreprocessor.mlmodelc"},
    {"CampPlus::model", ModelNames::CampPlus::model, "CamPlusPlus"},
    {"CampPlus::modelFile", ModelNames::CampPlus::modelFile, "CamPlusPlus.mlmodelc"},
    {"Nemotron3::silenceEmbeddingFile", ModelNames::Nemotron3::silenceEmbeddingFile, "learnable_sil_emb.bin"},
    {"Nemotron3::preEncodeProjectionFile", ModelNames::Nemotron3::preEncodeProjectionFile, "pre_encode_proj_t.bin"},
    {"Nemotron3::weightsVersion", ModelNames::Nemotron3::weightsVersion, "ga-2026-09-23"},
    {"Nemotron3::weightsVersionFile", ModelNames::Nemotron3::weightsVersionFile, ".sonalith-nemotron3-weights"},
    {"KokoroAne::albert", ModelNames::KokoroAne::albert, "KokoroAlbert.mlmodelc"},
    {"KokoroAne::postAlbert", ModelNames::KokoroAne::postAlbert, "KokoroPostAlbert.mlmodelc"},
    {"KokoroAne::alignment", ModelNames::KokoroAne::alignment, "KokoroAlignment.mlmodelc"},
    {"KokoroAne::prosody", ModelNames::KokoroAne::prosody, "KokoroProsody.mlmodelc"},
    {"KokoroAne::noise", ModelNames::KokoroAne::noise, "KokoroNoise_v2.mlmodelc"},
    {"KokoroAne::vocoder", ModelNames::KokoroAne::vocoder, "KokoroVocoder.mlmodelc"},
    {"KokoroAne::tail", ModelNames::KokoroAne::tail, "KokoroTail_v2.mlmodelc"},
    {"KokoroAne::vocab", ModelNames::KokoroAne::vocab, "vocab.json"},
    {"KokoroAne::defaultVoiceFile", ModelNames::KokoroAne::defaultVoiceFile, "af_heart.bin"},
    {"KokoroAne::defaultVoiceFileZh", ModelNames::KokoroAne::defaultVoiceFileZh, "voices/zf_001.bin"},
    {"KokoroAne::defaultVoiceFileJa", ModelNames::KokoroAne::defaultVoiceFileJa, "voices/jf_alpha.bin"},
    {"KokoroAne::g2pwModelZh", ModelNames::KokoroAne::g2pwModelZh, "g2pw/g2pw.mlmodelc"},
    {"G2P::encoder", ModelNames::G2P::encoder, "G2PEncoder"},
    {"G2P::encoderFile", ModelNames::G2P::encoderFile, "G2PEncoder.mlmodelc"},
    {"G2P::decoder", ModelNames::G2P::decoder, "G2PDecoder"},
    {"G2P::decoderFile", ModelNames::G2P::decoderFile, "G2PDecoder.mlmodelc"},
    {"G2P::vocabulary", ModelNames::G2P::vocabulary, "g2p_vocab"},
    {"G2P::vocabularyFile", ModelNames::G2P::vocabularyFile, "g2p_vocab.json"},
    {"MultilingualG2P::encoder", ModelNames::MultilingualG2P::encoder, "MultilingualG2PEncoder"},
    {"MultilingualG2P::encoderFile", ModelNames::MultilingualG2P::encoderFile, "MultilingualG2PEncoder.mlmodelc"},
    {"MultilingualG2P::decoder", ModelNames::MultilingualG2P::decoder, "MultilingualG2PDecoder"},
    {"MultilingualG2P::decoderFile", ModelNames::MultilingualG2P::decoderFile, "MultilingualG2PDecoder.mlmodelc"},
    {"PocketTTS::condStep", ModelNames::PocketTTS::condStep, "cond_step"},
    {"PocketTTS::condPrefill", ModelNames::PocketTTS::condPrefill, "cond_prefill"},
    {"PocketTTS::condPrefillAne", ModelNames::PocketTTS::condPrefillAne, "cond_prefill_ane"},
    {"PocketTTS::flowlmStep", ModelNames::PocketTTS::flowlmStep, "flowlm_step"},
    {"PocketTTS::flowlmStepV2", ModelNames::PocketTTS::flowlmStepV2, "flowlm_stepv2"},
    {"PocketTTS::flowlmStepAne", ModelNames::PocketTTS::flowlmStepAne, "flowlm_step_ane"},
    {"PocketTTS::flowDecoder", ModelNames::PocketTTS::flowDecoder, "flow_decoder"},
    {"PocketTTS::flowDecoderFused", ModelNames::PocketTTS::flowDecoderFused, "flow_decoder_fused"},
    {"PocketTTS::pocketState", ModelNames::PocketTTS::pocketState, "pocket_state"},
    {"PocketTTS::mimiDecoder", ModelNames::PocketTTS::mimiDecoder, "mimi_decoder"},
    {"PocketTTS::mimiEncoder", ModelNames::PocketTTS::mimiEncoder, "mimi_encoderv2"},
    {"PocketTTS::mimiEncoderV3", ModelNames::PocketTTS::mimiEncoderV3, "mimi_encoderv3"},
    {"StyleTTS2::textEncoder", ModelNames::StyleTTS2::textEncoder, "text_encoder_fp16"},
    {"StyleTTS2::bert", ModelNames::StyleTTS2::bert, "bert_fp16"},
    {"StyleTTS2::refEncoder", ModelNames::StyleTTS2::refEncoder, "ref_encoder_fp16"},
    {"StyleTTS2::fusedDiffusionSampler", ModelNames::StyleTTS2::fusedDiffusionSampler, "fused_diffusion_sampler_fp16"},
    {"StyleTTS2::durationPredictor", ModelNames::StyleTTS2::durationPredictor, "duration_predictor_fp16"},
    {"StyleTTS2::fusedF0nHarSource", ModelNames::StyleTTS2::fusedF0nHarSource, "fused_f0n_har_source"},
    {"StyleTTS2::decoderPre", ModelNames::StyleTTS2::decoderPre, "decoder_pre_fp16"},
    {"StyleTTS2::decoderUpsample", ModelNames::StyleTTS2::decoderUpsample, "decoder_upsample_fp16"},
    {"Supertonic3::textEncoder", ModelNames::Supertonic3::textEncoder, "TextEncoder"},
    {"Supertonic3::textEncoderFile", ModelNames::Supertonic3::textEncoderFile, "TextEncoder.mlmodelc"},
    {"Supertonic3::durationPredictor", ModelNames::Supertonic3::durationPredictor, "DurationPredictor"},
    {"Supertonic3::durationPredictorFile", ModelNames::Supertonic3::durationPredictorFile, "DurationPredictor.mlmodelc"},
    {"Supertonic3::vectorEstimator", ModelNames::Supertonic3::vectorEstimator, "VectorEstimator"},
    {"Supertonic3::vectorEstimatorFile", ModelNames::Supertonic3::vectorEstimatorFile, "VectorEstimator.mlmodelc"},
    {"Supertonic3::vocoder", ModelNames::Supertonic3::vocoder, "Vocoder"},
    {"Supertonic3::vocoderFile", ModelNames::Supertonic3::vocoderFile, "Vocoder.mlmodelc"},
    {"Supertonic3::configFile", ModelNames::Supertonic3::configFile, "tts.json"},
    {"Supertonic3::unicodeIndexerFile", ModelNames::Supertonic3::unicodeIndexerFile, "unicode_indexer.json"},
    {"LuxTts::gpuVariant", ModelNames::LuxTts::gpuVariant, "gpu"},
    {"LuxTts::aneVariant", ModelNames::LuxTts::aneVariant, "ane"},
    {"LuxTts::tokensFile", ModelNames::LuxTts::tokensFile, "tokens.txt"},
    {"LuxTts::configFile", ModelNames::LuxTts::configFile, "config.json"},
    {"LuxTts::vocoder282File", ModelNames::LuxTts::vocoder282File, "vocoder/Vocoder282.mlmodelc"},
    {"LuxTts::vocoder555File", ModelNames::LuxTts::vocoder555File, "vocoder/Vocoder555.mlmodelc"},
    {"NeuTts::prefillFile", ModelNames::NeuTts::prefillFile, "LM-Prefill-T768-M2048-fp16.mlmodelc"},
    {"NeuTts::decodeFile", ModelNames::NeuTts::decodeFile, "LM-Decode-M2048-fp16-stateful.mlmodelc"},
    {"NeuTts::codecFile", ModelNames::NeuTts::codecFile, "NeuCodec-Decoder-fp16.mlmodelc"},
    {"NeuTts::tokenizerFile", ModelNames::NeuTts::tokenizerFile, "tokenizer.json"},
    {"Chatterbox::prefillFile", ModelNames::Chatterbox::prefillFile, "T3-Prefill-T256-M1024-fp16.mlmodelc"},
    {"ChatterboxNano::prefillFile", ModelNames::ChatterboxNano::prefillFile, "T3Nano-Prefill-T512-M1536-fp16.mlmodelc"},
    {"Chatterbox::decodeFile", ModelNames::Chatterbox::decodeFile, "T3-Decode-M1024-fp16-stateful.mlmodelc"},
    {"ChatterboxNano::decodeFile", ModelNames::ChatterboxNano::decodeFile, "T3Nano-Decode-M1536-fp16-stateful.mlmodelc"},
    {"Chatterbox::flowFile", ModelNames::Chatterbox::flowFile, "Flow-N500-fp16.mlmodelc"},
    {"ChatterboxNano::flowFile", ModelNames::ChatterboxNano::flowFile, "FlowMean-N500-fp16.mlmodelc"},
    {"Chatterbox::vocoderFile", ModelNames::Chatterbox::vocoderFile, "HiFT-T1000-fp16.mlmodelc"},
    {"ChatterboxNano::vocoderFile", ModelNames::ChatterboxNano::vocoderFile, "HiFT-T1000-fp16.mlmodelc"},
    {"ChatterboxNano::flowFileExtended", ModelNames::ChatterboxNano::flowFileExtended, "FlowMean-N1000-fp16.mlmodelc"},
    {"ChatterboxNano::vocoderFileExtended", ModelNames::ChatterboxNano::vocoderFileExtended, "HiFT-T2000-fp16.mlmodelc"},
    {"Chatterbox::tablesFile", ModelNames::Chatterbox::tablesFile, "tables/tables.safetensors"},
    {"ChatterboxNano::tablesFile", ModelNames::ChatterboxNano::tablesFile, "tables/tables.safetensors"},
    {"Chatterbox::defaultVoiceFile", ModelNames::Chatterbox::defaultVoiceFile, "tables/voice-default.safetensors"},
    {"ChatterboxNano::defaultVoiceFile", ModelNames::ChatterboxNano::defaultVoiceFile, "tables/voice-default.safetensors"},
    {"Chatterbox::tokenizerFile", ModelNames::Chatterbox::tokenizerFile, "tokenizer/grapheme_mtl_merged_expanded_v1.json"},
    {"ChatterboxNano::vocabFile", ModelNames::ChatterboxNano::vocabFile, "tokenizer/vocab.json"},
    {"ChatterboxNano::mergesFile", ModelNames::ChatterboxNano::mergesFile, "tokenizer/merges.txt"},
    {"ChatterboxNano::addedTokensFile", ModelNames::ChatterboxNano::addedTokensFile, "tokenizer/added_tokens.json"},
    {"PocketTTS::condStepFile", ModelNames::PocketTTS::condStepFile, "cond_step.mlmodelc"},
    {"PocketTTS::condPrefillFile", ModelNames::PocketTTS::condPrefillFile, "cond_prefill.mlmodelc"},
    {"PocketTTS::condPrefillAneFile", ModelNames::PocketTTS::condPrefillAneFile, "cond_prefill_ane.mlmodelc"},
    {"PocketTTS::flowlmStepFile", ModelNames::PocketTTS::flowlmStepFile, "flowlm_step.mlmodelc"},
    {"PocketTTS::flowlmStepV2File", ModelNames::PocketTTS::flowlmStepV2File, "flowlm_stepv2.mlmodelc"},
    {"PocketTTS::flowlmStepAneFile", ModelNames::PocketTTS::flowlmStepAneFile, "flowlm_step_ane.mlmodelc"},
    {"PocketTTS::flowDecoderFile", ModelNames::PocketTTS::flowDecoderFile, "flow_decoder.mlmodelc"},
    {"PocketTTS::flowDecoderFusedFile", ModelNames::PocketTTS::flowDecoderFusedFile, "flow_decoder_fused.mlmodelc"},
    {"PocketTTS::pocketStateFile", ModelNames::PocketTTS::pocketStateFile, "pocket_state.mlmodelc"},
    {"PocketTTS::mimiDecoderFile", ModelNames::PocketTTS::mimiDecoderFile, "mimi_decoder.mlmodelc"},
    {"PocketTTS::mimiEncoderFile", ModelNames::PocketTTS::mimiEncoderFile, "mimi_encoderv2.mlmodelc"},
    {"PocketTTS::mimiEncoderV3File", ModelNames::PocketTTS::mimiEncoderV3File, "mimi_encoderv3.mlmodelc"},
    {"PocketTTS::constantsBinDir", ModelNames::PocketTTS::constantsBinDir, "constants_bin"},
    {"PocketTTS::speakerProjWeightFile", ModelNames::PocketTTS::speakerProjWeightFile, "speaker_proj_weight.bin"},
    {"PocketTTS::encoderRecoverPinvFile", ModelNames::PocketTTS::encoderRecoverPinvFile, "encoder_recover_pinv.bin"},
    {"PocketTTS::StateFunction::prefill", ModelNames::PocketTTS::StateFunction::prefill, "prefill"},
    {"PocketTTS::StateFunction::generate", ModelNames::PocketTTS::StateFunction::generate, "generate"},
    {"PocketTTS::StateFunction::writeState", ModelNames::PocketTTS::StateFunction::writeState, "write_state"},
    {"StyleTTS2::textEncoderFile", ModelNames::StyleTTS2::textEncoderFile, "text_encoder_fp16.mlmodelc"},
    {"StyleTTS2::bertFile", ModelNames::StyleTTS2::bertFile, "bert_fp16.mlmodelc"},
    {"StyleTTS2::refEncoderFile", ModelNames::StyleTTS2::refEncoderFile, "ref_encoder_fp16.mlmodelc"},
    {"StyleTTS2::fusedDiffusionSamplerFile", ModelNames::StyleTTS2::fusedDiffusionSamplerFile,
     "fused_diffusion_sampler_fp16.mlmodelc"},
    {"StyleTTS2::durationPredictorFile", ModelNames::StyleTTS2::durationPredictorFile,
     "duration_predictor_fp16.mlmodelc"},
    {"StyleTTS2::fusedF0nHarSourceFile", ModelNames::StyleTTS2::fusedF0nHarSourceFile, "fused_f0n_har_source.mlmodelc"},
    {"StyleTTS2::decoderPreFile", ModelNames::StyleTTS2::decoderPreFile, "decoder_pre_fp16.mlmodelc"},
    {"StyleTTS2::decoderUpsampleFile", ModelNames::StyleTTS2::decoderUpsampleFile, "decoder_upsample_fp16.mlmodelc"},
    {"StyleTTS2::bertT64File", ModelNames::StyleTTS2::bertT64File, "bert_fp16_t64.mlmodelc"},
    {"StyleTTS2::bertT128File", ModelNames::StyleTTS2::bertT128File, "bert_fp16_t128.mlmodelc"},
    {"StyleTTS2::bertT256File", ModelNames::StyleTTS2::bertT256File, "bert_fp16_t256.mlmodelc"},
    {"StyleTTS2::fusedDiffusionSamplerT64File", ModelNames::StyleTTS2::fusedDiffusionSamplerT64File,
     "fused_diffusion_sampler_fp16_t64.mlmodelc"},
    {"StyleTTS2::fusedDiffusionSamplerT128File", ModelNames::StyleTTS2::fusedDiffusionSamplerT128File,
     "fused_diffusion_sampler_fp16_t128.mlmodelc"},
    {"StyleTTS2::fusedDiffusionSamplerT256File", ModelNames::StyleTTS2::fusedDiffusionSamplerT256File,
     "fused_diffusion_sampler_fp16_t256.mlmodelc"},
    {"Supertonic3::variantsSubdir", ModelNames::Supertonic3::variantsSubdir, "VectorEstimatorVariants"},
    {"Vedevuz::encoderFile", ModelNames::Vedevuz::encoderFile, "encoder.mlmodelc"},
    {"CuaKelvraForms::model", ModelNames::CuaKelvraForms::model, "cua_kelvra_forms_fp16_options32"},
    {"CuaKelvraForms::modelFile", ModelNames::CuaKelvraForms::modelFile, "cua_kelvra_forms_fp16_options32.mlmodelc"},
    {"Sortformer::modelsSubdirectory", ModelNames::Sortformer::modelsSubdirectory, "v3/fp16"},
    {"Sortformer::offlineModelName", ModelNames::Sortformer::offlineModelName, "SortformerOffline_v2.1"},
    {"Sortformer::defaultBundle", ModelNames::Sortformer::defaultBundle, "v3/fp16/Sortformer_v2.1.mlmodelc"},
};

// Compares each row of kNames. The member label shows which constant changed, since values such as
// vocab.json repeat across families.
TEST(ModelNamesTest, ConstantsMatchTheCatalogue) {
  for (const NameRow& row : kNames) EXPECT_EQ(row.actual, row.expected) << row.member;
}

// encoderFileName maps each ParakeetEncoderPrecision to an ASR file constant: int8 to
// Encoder.mlmodelc, int8V2 to Encoder_v2.mlmodelc and int4 to EncoderInt4.mlmodelc.
TEST(ModelNamesTest, ParakeetEncoderFilesAreTheAsrEncoders) {
  EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int8), ModelNames::ASR::encoderFile);
  EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int8V2), ModelNames::ASR::encoderV2File);
  EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int4), ModelNames::ASR::encoderInt4File);
}

// Compared as vectors, so the order of auxFiles is checked as well as its contents.
TEST(ModelNamesTest, ChatterboxAuxiliaryFilesInOrder) {
  using namespace ModelNames;
  EXPECT_EQ(std::vector<std::string_view>(Chatterbox::auxFiles.begin(), Chatterbox::auxFiles.end()),
            (std::vector<std::string_view>{"tables/tables.safetensors", "tables/voice-default.safetensors",
                                           "tokenizer/grapheme_mtl_merged_expanded_v1.json"}));
  // The nano list keeps the same two tables files first. It replaces the grapheme tokenizer with
  // the vocab, merges and added-tokens files.
  EXPECT_EQ(std::vector<std::string_view>(ChatterboxNano::auxFiles.begin(), ChatterboxNano::auxFiles.end()),
            (std::vector<std::string_view>{"tables/tables.safetensors", "tables/voice-default.safetensors",
                                           "tokenizer/vocab.json", "tokenizer/merges.txt",
                                           "tokenizer/added_tokens.json"}));
}

// offlineEncoderFile adds _int8 only for int8. streamingEncoderFile places its tag between a fixed
// prefix and the precision suffix, so the 70_13_13 tag reproduces the two streaming constants.
TEST(ModelNamesTest, RecognitionBuilders) {
  using namespace ModelNames::ParakeetUnified;
  EXPECT_EQ(offlineEncoderFile(UnifiedEncoderPrecision::int8), "parakeet_unified_encoder_int8.mlmodelc");
  EXPECT_EQ(offlineEncoderFile(UnifiedEncoderPrecision::fp16), "parakeet_unified_encoder.mlmodelc");
  EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"), streamingEncoderInt8File);
  EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"), streamingEncoderFp16File);
  // The tag is inserted as given; it is not limited to the one in the constants.
  EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::fp16, "10_2_3"),
            "parakeet_unified_encoder_streaming_10_2_3.mlmodelc");
}

TEST(ModelNamesTest, SynthesisBuilders) {
  using namespace ModelNames;
  // fp16 selects flowlm_step and int8 selects the v2 file, the same pair as the flowlmStep and
  // flowlmStepV2 constants.
  EXPECT_EQ(PocketTTS::flowlmStepFileFor(PocketTtsPrecision::fp16), "flowlm_step.mlmodelc");
  EXPECT_EQ(PocketTTS::flowlmStepFileFor(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
  // vectorEstimatorName appends the length as _L followed by the number first, then the
  // quantization, giving VectorEstimator_L128_int8.
  EXPECT_EQ(Supertonic3::vectorEstimatorName("int8", 128), "VectorEstimator_L128_int8");
  EXPECT_EQ(Supertonic3::vectorEstimatorName(std::nullopt, std::nullopt), "VectorEstimator");
  // The file stays at the top level only when both parts are absent. Either part alone moves it
  // into the VectorEstimatorVariants subfolder.
  EXPECT_EQ(Supertonic3::vectorEstimatorFileFor(std::nullopt, std::nullopt), "VectorEstimator.mlmodelc");
  EXPECT_EQ(Supertonic3::vectorEstimatorFileFor(std::nullopt, 128),
            "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
  EXPECT_EQ(Supertonic3::vectorEstimatorFileFor("int8", std::nullopt),
            "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc");
  // The integer is formatted as is: -3 is neither refused nor clamped and yields synthesizer_f-3.
  EXPECT_EQ(Vedevuz::synthesizerFile(256), "synthesizer_f256.mlmodelc");
  EXPECT_EQ(Vedevuz::synthesizerFile(-3), "synthesizer_f-3.mlmodelc");
  // LuxTts file names join the variant folder to a fixed file name.
  EXPECT_EQ(LuxTts::textEncoderFile("gpu"), "gpu/TextEncoder.mlmodelc");
  EXPECT_EQ(LuxTts::fmDecoderFile("gpu"), "gpu/FmDecoder.mlmodelc");
}

// defaultVariant reads SONALITH_LUXTTS_VARIANT, trims surrounding whitespace and ignores case, so
// " ANE\n" gives ane and "\tGpu " gives gpu. Unset, empty or any other text, including "an e" with
// an inner space, gives gpu.
TEST(ModelNamesTest, LuxTtsVariantFromEnvironment) {
  // value is the variable's text, or unset; expected is what defaultVariant must return.
  struct Case {
    std::optional<std::string> value;
    const char* expected;
  } cases[] = {{std::nullopt, "gpu"}, {" ANE\n", "ane"}, {"\tGpu ", "gpu"}, {"cpu", "gpu"}, {"", "gpu"},
               {"an e", "gpu"}};
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> env;
    // For the unset case the map stays empty, so the override holds no such variable.
    if (c.value) env["SONALITH_LUXTTS_VARIANT"] = *c.value;
    // scope lives only for this iteration, so each case sets up its own environment.
    Environment::ScopedOverride scope(env);
    EXPECT_EQ(ModelNames::LuxTts::defaultVariant(), c.expected) << c.value.value_or("<unset>");
  }
  // With ane set, the dispatcher puts both model files under the ane folder. The vocoder files,
  // tokens.txt and config.json are the same as in the gpu set.
  Environment::ScopedOverride scope(Env{{"SONALITH_LUXTTS_VARIANT", "ane"}});
  EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::luxtts),
            (Set{"ane/TextEncoder.mlmodelc", "ane/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                 "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}));
  // A given variant wins over the environment.
  EXPECT_TRUE(ModelNames::LuxTts::requiredFiles("gpu").count("gpu/FmDecoder.mlmodelc"));
}

// Each row pins a variant's name and the four figures its default configuration carries. Row order
// must match allVariants.
TEST(ModelNamesTest, SortformerVariantsAndBundles) {
  using namespace ModelNames::Sortformer;
  // chunk, right, fifo and period map to chunkLen, chunkRightContext, fifoLen and
  // spkcacheUpdatePeriod.
  struct Row {
    Variant v;
    const char* name;
    int chunk, right, fifo, period;
  } rows[] = {{Variant::fastV2, "Sortformer_v2", 6, 7, 40, 31},
              {Variant::fastV2_1, "Sortformer_v2.1", 6, 7, 40, 31},
              {Variant::balancedV2, "SortformerNvidiaLow_v2", 6, 7, 188, 144},
              {Variant::balancedV2_1, "SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
              {Variant::highContextV2, "SortformerNvidiaHigh_v2", 340, 40, 40, 340},
              {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
              {Variant::efficientV2_1, "SortformerEfficient_v2.1", 25, 7, 40, 31}};
  // A variant added to allVariants without a matching row fails here, before any row is compared.
  ASSERT_EQ(allVariants.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // Labels every failure in this iteration with the variant's name.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(allVariants[i], r.v);
    EXPECT_EQ(name(r.v), r.name);
    // For each variant, fileName uses the fp16 folder, while bundle takes a precision and swaps
    // the folder, as the palettized check shows.
    EXPECT_EQ(fileName(r.v), std::string("v3/fp16/") + r.name + ".mlmodelc");
    EXPECT_EQ(bundle(r.v, ModelPrecision::palettized), std::string("v3/palettized/") + r.name + ".mlmodelc");
    const SortformerConfig c = defaultConfiguration(r.v);
    EXPECT_EQ(c.modelVariant, r.v);
    EXPECT_EQ(c.chunkLen, r.chunk);
    EXPECT_EQ(c.chunkRightContext, r.right);
    EXPECT_EQ(c.fifoLen, r.fifo);
    EXPECT_EQ(c.spkcacheUpdatePeriod, r.period);
    // Each variant must accept its own default configuration.
    EXPECT_TRUE(isCompatible(r.v, c));
  }
  // Figures not in the table are pinned once, on fastV2's default.
  const SortformerConfig c = defaultConfiguration(Variant::fastV2);
  EXPECT_EQ(c.precision, ModelPrecision::fp16);
  EXPECT_EQ(c.numSpeakers, 4);
  EXPECT_EQ(c.preEncoderDims, 512);
  // subsamplingFactor 8 and chunkLeftContext 1 also feed the frame-window comparison in the next
  // test.
  EXPECT_EQ(c.subsamplingFactor, 8);
  EXPECT_EQ(c.chunkLeftContext, 1);
  EXPECT_EQ(c.spkcacheLen, 188);
  EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
  EXPECT_FALSE(c.debugMode);
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_EQ(c.melWindow, 400);
  EXPECT_EQ(c.melStride, 160);
  EXPECT_EQ(c.melFeatures, 128);
  // Exact float equality: the literals must be the very values the configuration is built with.
  EXPECT_EQ(c.silenceThreshold, 0.2f);
  EXPECT_EQ(c.predScoreThreshold, 0.25f);
  EXPECT_EQ(c.scoresBoostLatest, 0.05f);
  EXPECT_EQ(c.strongBoostRate, 0.75f);
  EXPECT_EQ(c.weakBoostRate, 1.5f);
  EXPECT_EQ(c.minPosScoresRate, 0.5f);
  EXPECT_EQ(c.maxIndex, 99999);

  // rawValue and modelPrecisionFromRawValue are exact string conversions. Case matters, so FP16
  // maps to no precision.
  EXPECT_EQ(rawValue(ModelPrecision::palettized), "palettized");
  EXPECT_EQ(modelPrecisionFromRawValue("fp16"), ModelPrecision::fp16);
  EXPECT_EQ(modelPrecisionFromRawValue("FP16"), std::nullopt);
  // The offline model has one name; its bundle differs only in the precision folder.
  EXPECT_EQ(offlineBundle(ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
  EXPECT_EQ(offlineBundle(ModelPrecision::palettized), "v3/palettized/SortformerOffline_v2.1.mlmodelc");
  // defaultBundle is v3/fp16/Sortformer_v2.1.mlmodelc, which by the rows above is fastV2_1's file,
  // so defaultVariant must be fastV2_1.
  EXPECT_EQ(fileName(defaultVariant), defaultBundle);
}

// The cases show which figures count: the speaker cache length and the frame window do, but the
// update period and how the window is split do not.
TEST(ModelNamesTest, SortformerCompatibilityComparesOnlyTheWindowAndCaches) {
  using namespace ModelNames::Sortformer;
  SortformerConfig high = defaultConfiguration(Variant::highContextV2);
  // Only spkcacheLen changes, one below the 188 in fastV2's default, while the window figures stay
  // high's own. The loop expects every variant to refuse it.
  high.spkcacheLen = 187;
  for (Variant v : allVariants) EXPECT_FALSE(isCompatible(v, high));

  const SortformerConfig efficient = defaultConfiguration(Variant::efficientV2_1);
  EXPECT_FALSE(isCompatible(Variant::fastV2_1, efficient));  // 264 frames against 112

  // Starts from fastV2's default and changes only the window's split and the update period.
  SortformerConfig shifted = defaultConfiguration(Variant::fastV2);
  shifted.chunkLen = 5;
  // chunkLen down one and chunkLeftContext up one keep their sum. With right context 7 and
  // subsampling 8, the window stays (2 + 5 + 7) × 8 = 112, the same as the default (1 + 6 + 7) ×
  // 8.
  shifted.chunkLeftContext = 2;
  shifted.spkcacheUpdatePeriod = 1;  // not compared
  EXPECT_TRUE(isCompatible(Variant::fastV2, shifted));
  // fastV2_1 has the same chunk, right, fifo and period figures as fastV2, so the shifted
  // configuration suits it too.
  EXPECT_TRUE(isCompatible(Variant::fastV2_1, shifted));

  // Figures that would overflow 32 bits compare unequal instead of wrapping around to a match.
  SortformerConfig huge = defaultConfiguration(Variant::fastV2);
  // With both set to the int maximum, the product, and even chunkLen plus the left context, exceed
  // the range of int.
  huge.chunkLen = std::numeric_limits<int>::max();
  huge.subsamplingFactor = std::numeric_limits<int>::max();
  EXPECT_FALSE(isCompatible(Variant::fastV2, huge));

  SortformerConfig noVariant = defaultConfiguration(Variant::fastV2);
  // reset empties the optional variant. With no model to name, bundle(config) gives nullopt even
  // though a precision is set.
  noVariant.modelVariant.reset();
  noVariant.precision = ModelPrecision::palettized;
  EXPECT_EQ(bundle(noVariant), std::nullopt);
  SortformerConfig pal = defaultConfiguration(Variant::balancedV2);
  pal.precision = ModelPrecision::palettized;
  // With a variant present, bundle(config) joins the configured precision's folder to that
  // variant's name.
  EXPECT_EQ(bundle(pal), "v3/palettized/SortformerNvidiaLow_v2.mlmodelc");
}

// Each LSEEND variant has a short tag inside its name and its own repository.
TEST(ModelNamesTest, LseendVariantsAndSteps) {
  using namespace ModelNames::LSEEND;
  EXPECT_EQ(name(Variant::ami), "ls_eend_ami");
  EXPECT_EQ(description(Variant::callhome), "ls_eend_ch");
  EXPECT_EQ(name(Variant::dihard2), "ls_eend_dih2");
  EXPECT_EQ(name(Variant::dihard3), "ls_eend_dih3");
  EXPECT_EQ(repo(Variant::ami), Repo::lseendAmi);
  EXPECT_EQ(repo(Variant::callhome), Repo::lseendCallHome);
  EXPECT_EQ(repo(Variant::dihard2), Repo::lseendDihard2);
  EXPECT_EQ(repo(Variant::dihard3), Repo::lseendDihard3);
  // Raw step values 1 to 5 round-trip through StepSize and describe themselves in hundreds of
  // milliseconds, so 3 gives 300ms.
  for (int raw = 1; raw <= 5; ++raw) {
    auto step = stepSizeFromRawValue(raw);
    ASSERT_TRUE(step);
    EXPECT_EQ(rawValue(*step), raw);
    EXPECT_EQ(description(*step), std::to_string(raw) + "00ms");
  }
  // 0 and 6, just outside that range, give no step.
  EXPECT_EQ(stepSizeFromRawValue(0), std::nullopt);
  EXPECT_EQ(stepSizeFromRawValue(6), std::nullopt);
  // name adds the step suffix; fileName also places the file in a folder named after the step.
  EXPECT_EQ(name(Variant::ami, StepSize::step100ms), "ls_eend_ami_100ms");
  EXPECT_EQ(fileName(Variant::callhome, StepSize::step500ms), "500ms/ls_eend_ch_500ms.mlmodelc");
  // bundle wraps the single file path in a vector. defaultBundle is the dih3 model at 100ms.
  EXPECT_EQ(bundle(Variant::ami, StepSize::step200ms), std::vector<std::string>{"200ms/ls_eend_ami_200ms.mlmodelc"});
  EXPECT_EQ(defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
}

// A set-valued row: member labels the check, actual is what the function returned, and expected is
// the set written out.
struct SetRow {
  const char* member;
  Set actual;
  Set expected;
};

// Each function's fixed set is compared whole against its literal contents.
TEST(RequiredModelsTest, FixedSets) {
  using namespace ModelNames;
  // The seven compiled models in every KokoroAne set. The language sets differ only in their
  // vocabulary, voice and g2pw files.
  const Set kokoroCore{"KokoroAlbert.mlmodelc",   "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                       "KokoroProsody.mlmodelc",  "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
                       "KokoroTail_v2.mlmodelc"};
  // Takes base by value, so each call returns a new copy with the extras added and leaves the
  // shared set unchanged.
  auto with = [](Set base, std::initializer_list<const char*> more) {
    for (auto m : more) base.emplace(m);
    return base;
  };
  // The eight StyleTTS2 models without a length bucket. allModels adds the t64, t128 and t256
  // versions of bert and of the diffusion sampler.
  const Set styleBase{"text_encoder_fp16.mlmodelc",         "bert_fp16.mlmodelc",
                      "ref_encoder_fp16.mlmodelc",          "fused_diffusion_sampler_fp16.mlmodelc",
                      "duration_predictor_fp16.mlmodelc",   "fused_f0n_har_source.mlmodelc",
                      "decoder_pre_fp16.mlmodelc",          "decoder_upsample_fp16.mlmodelc"};
  // Four compiled models; requiredFiles adds the two JSON companions.
  const Set supertonicModels{"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "VectorEstimator.mlmodelc",
                             "Vocoder.mlmodelc"};
  // All 20 LSEEND paths: 5 step folders times 4 variant tags, such as
  // 100ms/ls_eend_ami_100ms.mlmodelc.
  Set lseend;
  for (const char* step : {"100ms", "200ms", "300ms", "400ms", "500ms"}) {
    for (const char* v : {"ami", "ch", "dih2", "dih3"}) {
      lseend.insert(std::string(step) + "/ls_eend_" + v + "_" + step + ".mlmodelc");
    }
  }
  // Several sets mix compiled models with plain files such as vocab.json, metadata.json or
  // constants_bin, so a required set covers both kinds.
  const SetRow rows[] = {
      {"ASR::requiredModels", ASR::requiredModels(),
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {"ASR::requiredModelsFused", ASR::requiredModelsFused(),
       {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {"CTC::requiredModels", CTC::requiredModels(), {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
      {"TDTJa::requiredModels", TDTJa::requiredModels(),
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
      {"ParakeetEOU::requiredModels", ParakeetEOU::requiredModels(),
       {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
      {"NemotronStreaming::requiredModels", NemotronStreaming::requiredModels(),
       {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
        "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
      {"SenseVoice::requiredModels", SenseVoice::requiredModels(),
       {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
      {"ParaformerZh::requiredModels", ParaformerZh::requiredModels(),
       {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
        "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
      {"CohereTranscribe::requiredModels", CohereTranscribe::requiredModels(),
       {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
      {"CohereTranscribe::requiredModelsLegacy", CohereTranscribe::requiredModelsLegacy(),
       {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external.mlmodelc", "vocab.json"}},
      {"VAD::requiredModels", VAD::requiredModels(), {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
      {"FsmnVad::requiredModels", FsmnVad::requiredModels(), {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}},
      {"CuaKelvraForms::requiredModels", CuaKelvraForms::requiredModels(),
       {"cua_kelvra_forms_fp16_options32.mlmodelc"}},
      {"Diarizer::requiredModels", Diarizer::requiredModels(),
       {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {"OfflineDiarizer::requiredModels", OfflineDiarizer::requiredModels(),
       {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
      {"CampPlus::requiredModels", CampPlus::requiredModels(), {"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"}},
      {"Nemotron3::requiredAssets", Nemotron3::requiredAssets(), {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}},
      {"G2P::requiredModels", G2P::requiredModels(), {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
      {"MultilingualG2P::requiredModels", MultilingualG2P::requiredModels(),
       {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
      {"KokoroAne::requiredCoreMLModels", KokoroAne::requiredCoreMLModels(), kokoroCore},
      {"KokoroAne::requiredModels", KokoroAne::requiredModels(), with(kokoroCore, {"vocab.json", "af_heart.bin"})},
      {"KokoroAne::requiredModelsZh", KokoroAne::requiredModelsZh(),
       with(kokoroCore, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
      {"KokoroAne::requiredModelsJa", KokoroAne::requiredModelsJa(),
       with(kokoroCore, {"vocab.json", "voices/jf_alpha.bin"})},
      {"PocketTTS::requiredModels", PocketTTS::requiredModels(),
       {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
        "constants_bin"}},
      {"StyleTTS2::requiredModels", StyleTTS2::requiredModels(), styleBase},
      {"StyleTTS2::allModels", StyleTTS2::allModels(),
       with(styleBase, {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                        "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                        "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
      {"Supertonic3::requiredModels", Supertonic3::requiredModels(), supertonicModels},
      {"Supertonic3::requiredFiles", Supertonic3::requiredFiles(),
       with(supertonicModels, {"tts.json", "unicode_indexer.json"})},
      {"Supertonic3::sharedModelFiles", Supertonic3::sharedModelFiles(),
       {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc"}},
      {"Supertonic3::companionFiles", Supertonic3::companionFiles(), {"tts.json", "unicode_indexer.json"}},
      {"Vedevuz::requiredModels", Vedevuz::requiredModels(),
       {"encoder.mlmodelc", "synthesizer_f256.mlmodelc", "synthesizer_f384.mlmodelc", "synthesizer_f512.mlmodelc",
        "synthesizer_f640.mlmodelc", "synthesizer_f768.mlmodelc", "synthesizer_f896.mlmodelc",
        "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc"}},
      {"NeuTts::requiredModels", NeuTts::requiredModels(),
       {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
        "NeuCodec-Decoder-fp16.mlmodelc"}},
      {"Chatterbox::requiredModels", Chatterbox::requiredModels(),
       {"T3-Prefill-T256-M1024-fp16.mlmodelc", "T3-Decode-M1024-fp16-stateful.mlmodelc", "Flow-N500-fp16.mlmodelc",
        "HiFT-T1000-fp16.mlmodelc"}},
      {"ChatterboxNano::requiredModels", ChatterboxNano::requiredModels(),
       {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
        "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}},
      {"Sortformer::requiredModels", Sortformer::requiredModels(),
       {"v3/fp16/Sortformer_v2.mlmodelc", "v3/fp16/Sortformer_v2.1.mlmodelc", "v3/fp16/SortformerNvidiaLow_v2.mlmodelc",
        "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc",
        "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc", "v3/fp16/SortformerEfficient_v2.1.mlmodelc"}},
      {"LSEEND::requiredModels", LSEEND::requiredModels(), lseend},
  };
  for (const SetRow& row : rows) EXPECT_EQ(row.actual, row.expected) << row.member;
  // Checks the hand-built expectation itself: a repeated or missing path would leave the set with
  // fewer than 20 entries.
  EXPECT_EQ(lseend.size(), 20u);
  // requiredModels returns a reference. Equal addresses across two calls show one shared object,
  // not a set rebuilt on each call.
  EXPECT_EQ(&ASR::requiredModels(), &ASR::requiredModels());  // built once, shared
}

TEST(RequiredModelsTest, Builders) {
  using namespace ModelNames;
  // requiredModelsV3 pairs the chosen encoder file with JointDecisionv3; int8V2 picks Encoder_v2.
  EXPECT_EQ(ASR::requiredModelsV3(ParakeetEncoderPrecision::int8V2),
            (Set{"Preprocessor.mlmodelc", "Encoder_v2.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}));
  // fp16 uses the unsuffixed encoder and decoder and int8 uses the Int8 pair. The preprocessor,
  // projection and vocab.json stay the same.
  EXPECT_EQ(Canary::requiredModels(CanaryPrecision::fp16),
            (Set{"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json"}));
  EXPECT_EQ(Canary::requiredModels(CanaryPrecision::int8),
            (Set{"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc",
                 "vocab.json"}));
  // int8 swaps only flowlm_step for flowlm_stepv2; the other four entries match the default set.
  EXPECT_EQ(PocketTTS::requiredModels(PocketTtsPrecision::int8),
            (Set{"cond_prefill.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder_fused.mlmodelc",
                 "mimi_decoder.mlmodelc", "constants_bin"}));
  // For both ANE placements the precision has no effect, so both precisions must give the same
  // set.
  for (auto precision : {PocketTtsPrecision::fp16, PocketTtsPrecision::int8}) {
    EXPECT_EQ(PocketTTS::requiredModels(precision, PocketTtsModelPlacement::ane),
              (Set{"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                   "mimi_decoder.mlmodelc", "constants_bin"}));
    // aneState replaces the prefill, step and flow decoder models with the single pocket_state
    // model.
    EXPECT_EQ(PocketTTS::requiredModels(precision, PocketTtsModelPlacement::aneState),
              (Set{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
  }
  // 64 is a bucket size and gives its two bucket models. 100 is not, and gives an empty set rather
  // than the nearest bucket.
  EXPECT_EQ(StyleTTS2::bucketModels(64), (Set{"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}));
  EXPECT_TRUE(StyleTTS2::bucketModels(100).empty());
  // The variant text is matched as given: fp32 selects the fp32 encoder, while FP32 is not matched
  // and gives the default set.
  EXPECT_EQ(SenseVoice::requiredModels("fp32"),
            (Set{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}));
  EXPECT_EQ(SenseVoice::requiredModels("FP32"), SenseVoice::requiredModels());
  // The standard output capacity gives the same set as the call with no argument.
  EXPECT_EQ(ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::standard), ChatterboxNano::requiredModels());
  // An explicit ane here matches what the environment-driven dispatch gave in the LuxTts test
  // above.
  EXPECT_EQ(LuxTts::requiredFiles("ane"),
            (Set{"ane/TextEncoder.mlmodelc", "ane/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                 "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}));
}

// A dispatch row: repository, optional variant text, and the set getRequiredModelNames must
// return.
struct DispatchRow {
  Repo repo;
  std::optional<std::string> variant;
  Set expected;
};

// Drives getRequiredModelNames across repositories and variant strings. Unknown variants, or ones
// in a different case, fall back to that repository's default.
TEST(RequiredModelsTest, DispatcherByRepository) {
  using namespace ModelNames;
  // parakeetV3 with int4 swaps in EncoderInt4; the decoder and JointDecisionv3 stay the same.
  const Set v3Int4{"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
  // The parakeetV3 default, also returned for INT4, since variant matching is case-sensitive.
  const Set v3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
  // Each unified set holds the decoder, joint, vocab and metadata. offline adds the int8 encoder,
  // offline-fp16 the fp16 one, and streaming or no variant adds no encoder.
  const Set unifiedBase{"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc",
                        "vocab.json", "metadata.json"};
  auto with = [](Set base, std::initializer_list<const char*> more) {
    for (auto m : more) base.emplace(m);
    return base;
  };
  // canary1bV2 defaults to the int4 pair, and bf16 also gives int4. fp16 selects the unsuffixed
  // models.
  const Set canaryInt4{"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc",
                       "vocab.json"};
  // Supertonic files needed whichever estimator is chosen. ane-int4 adds three fixed-length int4
  // estimators, dyn-int8 adds one int8 estimator, and no variant adds the top-level
  // VectorEstimator.mlmodelc.
  const Set supertonicShared{"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json",
                             "unicode_indexer.json"};
  // luxtts with no variant and no environment setting yields this gpu set.
  const Set luxGpu{"gpu/TextEncoder.mlmodelc", "gpu/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                   "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"};
  // An empty override, so no outside SONALITH_LUXTTS_VARIANT can change the luxtts row's gpu
  // expectation.
  Environment::ScopedOverride noEnvironment(Env{});

  // vad and pocketTts ignore their variant. For diarizer, offline selects the offline set while
  // Offline gives the Diarizer set. sortformer, nemotron3Diarization and lseendDihard3 accept a
  // path as the variant and return just that file, and lseendDihard3 adds .mlmodelc. kokoro maps
  // to the G2P set. styletts2 accepts a bucket tag or all, and falls back for t100. chatterboxNano
  // extended swaps in the N1000 flow model and the T2000 vocoder.
  const DispatchRow rows[] = {
      {Repo::cuaKelvraForms, std::nullopt, CuaKelvraForms::requiredModels()},
      {Repo::vad, "int8", VAD::requiredModels()},
      {Repo::parakeetV3, std::nullopt, v3Int8},
      {Repo::parakeetV3, "int4", v3Int4},
      {Repo::parakeetV3, "INT4", v3Int8},
      {Repo::parakeetV3, "int8-v2", ASR::requiredModelsV3(ParakeetEncoderPrecision::int8V2)},
      {Repo::parakeetV2, std::nullopt, ASR::requiredModels()},
      {Repo::parakeetCtc110m, std::nullopt, CTC::requiredModels()},
      {Repo::parakeetCtc06b, std::nullopt, CTC::requiredModels()},
      {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
      {Repo::senseVoiceSmall, std::nullopt, SenseVoice::requiredModels()},
      {Repo::campPlus, std::nullopt, CampPlus::requiredModels()},
      {Repo::fsmnVad, std::nullopt, FsmnVad::requiredModels()},
      {Repo::paraformerLargeZh, std::nullopt, ParaformerZh::requiredModels()},
      {Repo::parakeetJa, std::nullopt, TDTJa::requiredModels()},
      {Repo::parakeetEou160, std::nullopt, ParakeetEOU::requiredModels()},
      {Repo::parakeetEou320, std::nullopt, ParakeetEOU::requiredModels()},
      {Repo::parakeetEou1280, std::nullopt, ParakeetEOU::requiredModels()},
      {Repo::nemotronStreaming2240, std::nullopt, NemotronStreaming::requiredModels()},
      {Repo::nemotronStreaming1120, std::nullopt, NemotronStreaming::requiredModels()},
      {Repo::nemotronStreaming560, std::nullopt, NemotronStreaming::requiredModels()},
      {Repo::parakeetUnified, "offline", with(unifiedBase, {"parakeet_unified_encoder_int8.mlmodelc"})},
      {Repo::parakeetUnified, "offline-fp16", with(unifiedBase, {"parakeet_unified_encoder.mlmodelc"})},
      {Repo::parakeetUnified, "streaming", unifiedBase},
      {Repo::parakeetUnified, std::nullopt, unifiedBase},
      {Repo::nemotronMultilingual, std::nullopt,
       {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
        "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
      {Repo::diarizer, "offline", OfflineDiarizer::requiredModels()},
      {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
      {Repo::kokoroAne, std::nullopt, KokoroAne::requiredModels()},
      {Repo::kokoroAneZh, std::nullopt, KokoroAne::requiredModelsZh()},
      {Repo::kokoroAneJa, std::nullopt, KokoroAne::requiredModelsJa()},
      {Repo::sortformer, "v3/palettized/Sortformer_v2.mlmodelc", {"v3/palettized/Sortformer_v2.mlmodelc"}},
      {Repo::sortformer, std::nullopt, Sortformer::requiredModels()},
      {Repo::nemotron3Diarization, "weights.bin", {"weights.bin"}},
      {Repo::nemotron3Diarization, std::nullopt, Nemotron3::requiredAssets()},
      {Repo::lseendAmi, std::nullopt, LSEEND::requiredModels()},
      {Repo::lseendCallHome, std::nullopt, LSEEND::requiredModels()},
      {Repo::lseendDihard2, std::nullopt, LSEEND::requiredModels()},
      {Repo::lseendDihard3, "100ms/ls_eend_dih3_100ms", {"100ms/ls_eend_dih3_100ms.mlmodelc"}},
      {Repo::pocketTts, "int8", PocketTTS::requiredModels()},
      {Repo::multilingualG2p, std::nullopt, MultilingualG2P::requiredModels()},
      {Repo::parakeetTdtCtc110m, std::nullopt, ASR::requiredModelsFused()},
      {Repo::cohereTranscribeCoreml, std::nullopt, CohereTranscribe::requiredModels()},
      {Repo::canary1bV2, std::nullopt, canaryInt4},
      {Repo::canary1bV2, "bf16", canaryInt4},
      {Repo::canary1bV2, "fp16", Canary::requiredModels(CanaryPrecision::fp16)},
      {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
      {Repo::styletts2, "all", StyleTTS2::allModels()},
      {Repo::styletts2, "t100", StyleTTS2::requiredModels()},
      {Repo::supertonic3, "ane-int4",
       with(supertonicShared, {"VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc",
                               "VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc",
                               "VectorEstimatorVariants/VectorEstimator_L512_int4.mlmodelc"})},
      {Repo::supertonic3, "dyn-int8", with(supertonicShared, {"VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"})},
      {Repo::supertonic3, std::nullopt, with(supertonicShared, {"VectorEstimator.mlmodelc"})},
      {Repo::neuTts, std::nullopt, NeuTts::requiredModels()},
      {Repo::luxtts, std::nullopt, luxGpu},
      {Repo::vedevuzMicro, std::nullopt, Vedevuz::requiredModels()},
      {Repo::vedevuzNano, std::nullopt, Vedevuz::requiredModels()},
      {Repo::chatterbox, std::nullopt, Chatterbox::requiredModels()},
      {Repo::chatterboxNano, "extended",
       {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
        "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"}},
      {Repo::chatterboxNano, "Extended", ChatterboxNano::requiredModels()},
  };
  // Collects each row's repository case, so the count below shows every case has at least one row.
  std::set<Repo::Case> covered;
  for (const DispatchRow& row : rows) {
    covered.insert(row.repo.value());
    EXPECT_EQ(getRequiredModelNames(row.repo, row.variant), row.expected)
        << row.repo.rawValue() << " / " << row.variant.value_or("<none>");
  }
  // A new Repo case without a row leaves covered below caseCount and fails here.
  EXPECT_EQ(covered.size(), Repo::caseCount);
  // 5 shared files plus 3 int4 estimators make 8. The 8 base StyleTTS2 models plus 6 bucket models
  // make 14. The offline diarizer set has 5 entries.
  EXPECT_EQ(getRequiredModelNames(Repo::supertonic3, "ane-int4").size(), 8u);
  EXPECT_EQ(getRequiredModelNames(Repo::styletts2, "all").size(), 14u);
  EXPECT_EQ(getRequiredModelNames(Repo::diarizer, "offline").size(), 5u);
}

// isSafeRelativePath refuses the empty string, an absolute path, an embedded NUL, and .., ../x and
// a/../../b. It accepts dots that sit inside a name, as in ..a, a.. and x..mlmodelc, and names
// with a leading dot.
TEST(RequiredModelsTest, CallerTextNeverNamesAFileOutsideTheRepositoryFolder) {
  using namespace ModelNames;
  // The NUL case is built with an explicit length of 3, since a view built from a plain literal
  // would stop at the NUL.
  const std::string_view unsafe[] = {"..", "../x", "a/../../b", "/etc/passwd", std::string_view("a\0b", 3), ""};
  for (std::string_view bad : unsafe) {
    EXPECT_FALSE(isSafeRelativePath(bad)) << bad;
  }
  // These names contain two dots but no component that is exactly .., so each must pass.
  for (std::string_view good : {"a", "a/b.mlmodelc", "..a", "a..", "v3/fp16/x..mlmodelc", ".hidden"}) {
    EXPECT_TRUE(isSafeRelativePath(good)) << good;
  }
  // The dispatcher treats an unsafe variant as none.
  EXPECT_EQ(getRequiredModelNames(Repo::sortformer, "../../x"), Sortformer::requiredModels());
  // For nemotron3Diarization an absolute path is dropped and the default assets are returned.
  EXPECT_EQ(getRequiredModelNames(Repo::nemotron3Diarization, "/etc/passwd"), Nemotron3::requiredAssets());
  // LSEEND falls back to its default for both a parent reference and an embedded NUL.
  EXPECT_EQ(getRequiredModelNames(Repo::lseendAmi, "../x"), LSEEND::requiredModels());
  EXPECT_EQ(getRequiredModelNames(Repo::lseendAmi, std::string_view("x\0y", 3)), LSEEND::requiredModels());
  {
    // An empty override, so the luxtts fallback is the gpu default.
    Environment::ScopedOverride noEnvironment(Env{});
    EXPECT_EQ(getRequiredModelNames(Repo::luxtts, ".."), LuxTts::requiredFiles(std::nullopt));
    // An empty variant counts as none in the dispatcher, although the builder itself throws on an
    // empty string below.
    EXPECT_EQ(getRequiredModelNames(Repo::luxtts, ""), LuxTts::requiredFiles(std::nullopt));
  }
  // A valid-looking dyn- prefix does not help: the whole text is dropped and the default set is
  // returned.
  EXPECT_EQ(getRequiredModelNames(Repo::supertonic3, "dyn-x/../../y"),
            getRequiredModelNames(Repo::supertonic3, std::nullopt));
  // The builders themselves refuse.
  EXPECT_THROW(LuxTts::textEncoderFile(".."), std::invalid_argument);
  EXPECT_THROW(LuxTts::fmDecoderFile("/abs"), std::invalid_argument);
  EXPECT_THROW(LuxTts::requiredFiles(""), std::invalid_argument);
  // The Supertonic and unified builders refuse in the same way when the quantization or tag text
  // holds .. components.
  EXPECT_THROW(Supertonic3::vectorEstimatorFileFor("x/../../y", std::nullopt), std::invalid_argument);
  EXPECT_THROW(ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "x/../../../y"),
               std::invalid_argument);
}

// A new repository row must name its required set: none may come back empty or unsafe.
TEST(RequiredModelsTest, EveryRepositoryRowHasARequiredSet) {
  // An empty override, so each default does not depend on the surrounding environment.
  Environment::ScopedOverride noEnvironment(Env{});
  // Every case in allCases, called with no variant, must give a non-empty set of names that
  // isSafeRelativePath accepts.
  for (Repo repo : Repo::allCases()) {
    const auto names = ModelNames::getRequiredModelNames(repo);
    EXPECT_FALSE(names.empty()) << repo.rawValue();
    for (const auto& name : names) EXPECT_TRUE(ModelNames::isSafeRelativePath(name)) << repo.rawValue() << ": " << name;
  }
}

}  // namespace
}  // namespace sonalith
