/*
 * Loads the language model's embedding tables and a voice from safetensors files and checks their
 * shapes against ChatterboxConstants. load and loadVoice only read and convert; the sizes are
 * enforced only when validate is called.
 */
#include "Sonalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"

#include "Sonalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"

namespace sonalith {

ChatterboxTables ChatterboxTables::load(const std::filesystem::path& tablesURL) {
  const SafetensorsFile file(tablesURL);
  ChatterboxTables t;
  // table throws malformedAsset for a missing tensor, so loading stops at the first absent name.
  t.textEmb = file.table("text_emb");
  t.speechEmb = file.table("speech_emb");
  t.textPos = file.table("text_pos_emb");
  t.speechPos = file.table("speech_pos_emb");
  return t;
}

ChatterboxTables::Voice ChatterboxTables::loadVoice(const std::filesystem::path& voiceURL) {
  const SafetensorsFile file(voiceURL);
  Voice v;
  v.condEmb = file.table("t3_cond_emb");
  v.promptFeat = file.table("prompt_feat");
  v.promptTokens = file.int32Values("prompt_token");
  // Only the values are kept; the embedding's shape is dropped.
  v.embedding = file.table("embedding").values;
  return v;
}

void ChatterboxTables::validate(const ChatterboxTables& t, const Voice& v) {
  using C = ChatterboxConstants;
  const auto wide = [](const Table& table) { return table.cols == C::hiddenSize; };
  // Columns must equal hiddenSize exactly, while rows may exceed the constants.
  if (!wide(t.textEmb) || !wide(t.speechEmb) || !wide(t.textPos) || !wide(t.speechPos) ||
      t.textEmb.rows < C::textVocabSize || t.speechEmb.rows < C::outputVocabSize ||
      t.textPos.rows < C::prefillLength || t.speechPos.rows < C::maxContext) {
    throw ChatterboxError::malformedAsset("tables dimensions mismatch");
  }
  // Two mel frames per prompt token: 50 tokens need exactly 100 rows of 80 columns, at most
  // melFrameBucket rows.
  if (!wide(v.condEmb) || v.promptFeat.cols != 80 || v.promptFeat.rows > C::melFrameBucket ||
      v.promptFeat.rows != 2 * static_cast<int64_t>(v.promptTokens.size()) || v.embedding.size() != 192) {
    throw ChatterboxError::malformedAsset("voice dimensions mismatch");
  }
}

}  // namespace sonalith
