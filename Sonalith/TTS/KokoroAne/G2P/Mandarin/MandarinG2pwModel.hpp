#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

namespace platform {
class Model;
}

namespace sonalith {

// The polyphone classifier: for each character read on its own, one prediction over the whole
// text scores every catalog label and the best of the character's candidates wins. Immutable
// after construction, so calls from several threads need no coordination.
class MandarinG2pwModel {
 public:
  class InferenceError : public std::runtime_error {
   public:
    enum class Kind { missingOutput, shapeMismatch };
    static InferenceError missingOutput(const std::string& name);
    static InferenceError shapeMismatch(const std::string& text);
    Kind kind() const { return kind_; }

   private:
    InferenceError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
  };

  MandarinG2pwModel(std::shared_ptr<const platform::Model> model, MandarinBertTokenizer tokenizer,
                    MandarinPolyphoneCatalog catalog, int maxLength = MandarinBertTokenizer::defaultMaxLength);

  // Character position → chosen label, for the targets that can be resolved (inside the token
  // window, known to the catalog). Any failed prediction fails the whole call.
  std::unordered_map<int, std::string> disambiguate(const std::vector<std::string>& chars,
                                                    const std::vector<int>& targets) const;

  const MandarinPolyphoneCatalog& catalog() const { return catalog_; }
  int maxLength() const { return maxLength_; }

 private:
  std::vector<float> runOne(const MandarinBertTokenizer::Encoded& encoded, int targetPosition) const;

  std::shared_ptr<const platform::Model> model_;
  MandarinBertTokenizer tokenizer_;
  MandarinPolyphoneCatalog catalog_;
  int maxLength_;
};

}  // namespace sonalith
