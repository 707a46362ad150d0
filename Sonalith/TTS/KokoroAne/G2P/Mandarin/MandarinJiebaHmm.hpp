#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// The tags of the character-tagging model; the raw values are the column order of every table.
enum class JiebaHmmState : uint8_t { begin = 0, middle = 1, end = 2, single = 3 };

namespace JiebaHmm {
inline constexpr std::array<JiebaHmmState, 4> allCases{JiebaHmmState::begin, JiebaHmmState::middle,
                                                       JiebaHmmState::end, JiebaHmmState::single};
std::optional<JiebaHmmState> stateOfRawValue(int rawValue);
// The states that may stand right before `state`, in the order that decides ties.
const std::array<JiebaHmmState, 2>& allowedPredecessors(JiebaHmmState state);
}  // namespace JiebaHmm

// Natural-log probabilities of the segmenter, from "jieba_hmm_start.bin", "jieba_hmm_trans.bin"
// and "jieba_hmm_emit.bin" (little-endian float32 and uint32, no header).
class MandarinJiebaHmmTables {
 public:
  using Row = std::array<double, 4>;

  // "Jieba HMM table <what> is truncated" / "… has size <actual> bytes, expected <expected>".
  class LoadError : public std::runtime_error {
   public:
    enum class Kind { truncated, wrongSize };
    static LoadError truncated(const std::string& what);
    static LoadError wrongSize(const std::string& what, size_t expected, size_t actual);
    Kind kind() const { return kind_; }

   private:
    LoadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
  };

  struct Encoded {
    std::string start;
    std::string trans;
    std::string emit;
  };

  // The emission of a character the table lacks: finite, so it lowers every path alike.
  static constexpr double unknownCharLogProb = -3.14e38;

  // 4 start values, 4 rows of 4 transitions, 4 values per emission row; anything else throws
  // std::invalid_argument. Keys are characters, kept in NFC.
  MandarinJiebaHmmTables(const std::vector<double>& start, const std::vector<std::vector<double>>& trans,
                         const std::unordered_map<std::string, std::vector<double>>& emit);
  // Parses the three file contents, in the order start, trans, emit; throws LoadError.
  static MandarinJiebaHmmTables parse(std::string_view startData, std::string_view transData, std::string_view emitData);
  // Reads the three files of a folder whole (the file system's error when one cannot be read),
  // then parses them.
  static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

  // The three files' bytes; emission records sorted by their character's first scalar.
  Encoded encoded() const;

  const Row& start() const { return start_; }
  const std::array<Row, 4>& trans() const { return trans_; }
  const std::unordered_map<std::string, Row>& emit() const { return emit_; }
  // The emission row of one character (a grapheme cluster), or the unknown row.
  Row emission(std::string_view character) const;

 private:
  MandarinJiebaHmmTables() = default;

  Row start_{};
  std::array<Row, 4> trans_{};
  std::unordered_map<std::string, Row> emit_;
};

// Cuts a run of Han characters into words by Viterbi decoding of the tags; joined, the words
// always give the text back. Keeps nothing between calls.
class MandarinJiebaHmm {
 public:
  explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

  const MandarinJiebaHmmTables& tables() const { return tables_; }
  std::vector<std::string> segment(std::string_view text) const;

 private:
  MandarinJiebaHmmTables tables_;
};

}  // namespace sonalith
