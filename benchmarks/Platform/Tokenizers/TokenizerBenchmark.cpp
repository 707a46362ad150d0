// Loading a large tokenizer.json against nlohmann-json's plain parse of the same file, in the same
// run (target: at most 1.5 times), and the encoding throughput of the learned fixture tokenizer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Reads the whole file into one string in binary mode, so line endings reach both the loader and
// the plain parse unchanged.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A byte-level BPE of about 20 MB: the 256 byte tokens, then tokens made by merging two earlier
// ones at random, each merge listed as real files list them.
const std::filesystem::path& largeTokenizer() {
  // Static, so the directory and the file written into it last until the program exits, and the
  // roughly 20 MB file is built only once for every run of the load benchmark.
  static parlune::testing::TempDir dir("tokenizer-benchmark");
  // The lambda runs once, on the first call. Every later call returns the same folder without
  // rebuilding the file.
  static const std::filesystem::path folder = [] {
    const Json fixture = Json::parse(readAll(parlune::testing::testDataDir() / "tokenizers" / "regex-split" / "tokenizer.json"));
    std::vector<std::string> tokens(256);
    // Only ids below 256 are kept, each at its own id, so tokens[0..255] are the fixture's byte
    // tokens in id order.
    for (auto it = fixture["model"]["vocab"].begin(); it != fixture["model"]["vocab"].end(); ++it)
      if (it.value().get<int>() < 256) tokens[it.value().get<std::size_t>()] = it.key();
    // Starts with the byte tokens, so no merge can repeat a byte token or an earlier merge.
    std::unordered_set<std::string> known(tokens.begin(), tokens.end());
    std::vector<std::string> merges;
    // The fixed seed gives the same vocabulary and merges on every run, so figures from different
    // runs describe the same file.
    std::mt19937 random(7);
    // Ends with 280,000 tokens, which means 279,744 merges. Any token made so far can be picked as
    // a part, so long tokens are built from earlier merges.
    while (tokens.size() < 280'000) {
      const std::string& a = tokens[random() % tokens.size()];
      const std::string& b = tokens[random() % tokens.size()];
      std::string joined = a + b;
      // Skips results longer than 24 bytes and results already known. If "ab"+"c" has made "abc",
      // a later "a"+"bc" is dropped, so each token appears once. The insert also records the new
      // token.
      if (joined.size() > 24 || !known.insert(joined).second) continue;
      // Stored as the two parts joined by one space.
      merges.push_back(a + " " + b);
      tokens.push_back(std::move(joined));
    }
    // Written as text: a document of this size is slow to build through nlohmann's ordered type.
    Json rest = fixture;
    // Added tokens are numbered after the whole vocabulary, at 280000, 280001 and so on, so their
    // ids do not clash with the generated ones.
    for (std::size_t i = 0; i < rest["added_tokens"].size(); ++i) rest["added_tokens"][i]["id"] = tokens.size() + i;
    // Left empty so that dump writes the short markers that are searched for below. The large
    // parts are then spliced in as text.
    rest["model"]["vocab"] = Json::object();
    rest["model"]["merges"] = Json::array();
    // With an indent of 2, the vocab and merges sit under "model" at four spaces, which is why
    // entries get six spaces and the closing brackets get four.
    std::string head = rest.dump(2);
    std::string out;
    out.reserve(24 << 20);
    const std::string vocabMark = "\"vocab\": {}", mergesMark = "\"merges\": []";
    const std::size_t v = head.find(vocabMark), m = head.find(mergesMark);
    out.append(head, 0, v).append("\"vocab\": {\n");
    for (std::size_t i = 0; i < tokens.size(); ++i)
      out.append("      ").append(Json(tokens[i]).dump()).append(": ").append(std::to_string(i)).append(i + 1 < tokens.size() ? ",\n" : "\n");
    // Copies the text between the two markers. This needs vocab to come before merges in the dump,
    // which the ordered type gives by keeping the fixture's key order.
    out.append("    }").append(head, v + vocabMark.size(), m - v - vocabMark.size()).append("\"merges\": [\n");
    for (std::size_t i = 0; i < merges.size(); ++i)
      out.append("      ").append(Json(merges[i]).dump()).append(i + 1 < merges.size() ? ",\n" : "\n");
    out.append("    ]").append(head, m + mergesMark.size(), std::string::npos);
    // The temporary stream is flushed and closed at the end of the statement, before the folder is
    // returned.
    std::ofstream(dir / "tokenizer.json", std::ios::binary) << out;
    return dir.path();
  }();
  return folder;
}

void LoadAgainstPlainParse(benchmark::State& state) {
  // The file is built here, before the timed loop, so its cost shows in no figure.
  const std::filesystem::path folder = largeTokenizer();
  const auto size = std::filesystem::file_size(folder / "tokenizer.json");
  using Clock = std::chrono::steady_clock;
  double loadNs = 0, parseNs = 0;
  bool flip = false;
  auto load = [&] {
    const auto t0 = Clock::now();
    // The time includes destroying the tokenizer, because reset runs before the clock is read.
    auto tokenizer = platform::loadTokenizer(folder, platform::HubConfiguration::shared(), false);
    benchmark::DoNotOptimize(tokenizer.get());
    tokenizer.reset();
    loadNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  auto parse = [&] {
    const auto t0 = Clock::now();
    // Reading the file is timed together with parsing it, as it is in the load, so the ratio
    // compares like with like.
    const nlohmann::json j = nlohmann::json::parse(readAll(folder / "tokenizer.json"));
    benchmark::DoNotOptimize(j.size());
    parseNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    // Alternating order, so that drifts of the machine's load hit both alike.
    if ((flip = !flip)) {
      load();
      parse();
    } else {
      parse();
      load();
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["load_ms"] = loadNs / n / 1e6;
  state.counters["plain_parse_ms"] = parseNs / n / 1e6;
  // The ratio of the totals equals the ratio of the mean times per iteration.
  state.counters["load_over_parse"] = loadNs / parseNs;
}
BENCHMARK(LoadAgainstPlainParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Repeats the paragraph until the text reaches at least 256 KiB. The last copy can go past that
// size.
std::string mixedText() {
  const std::string paragraph =
      "The quick brown fox jumps over the lazy dog. I'm sure you're able to, and we'll see how it goes.\n"
      "Meeting notes: the budget is 12,500 euros for 2024, and 3.5 percent more in 2025.\n"
      "Café, naïve, résumé, façade — größere Änderungen kommen später. ¿Dónde está la estación?\n"
      "日本語のテキストを少し入れておきます。中文分词测试，今天天气很好。Привет, как дела? 👍 🎉\n"
      "def clean(text):\n    return text.strip().lower()  # spaces    and\ttabs\n";
  std::string text;
  while (text.size() < 256 * 1024) text += paragraph;
  return text;
}

// Encodes with the small fixture tokenizer rather than the generated one, so this measures
// encoding throughput, not vocabulary size.
void Encode(benchmark::State& state) {
  const auto tokenizer = platform::loadTokenizer(parlune::testing::testDataDir() / "tokenizers" / "regex-split",
                                                 platform::HubConfiguration::shared(), false);
  const std::string text = mixedText();
  std::size_t ids = 0;
  for (auto _ : state) {
    const auto encoded = tokenizer->encode(text, false);
    // The ids from all iterations are summed. kIsRate divides that sum by the elapsed time, which
    // gives ids per second.
    ids += encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  state.counters["ids_per_s"] = benchmark::Counter(static_cast<double>(ids), benchmark::Counter::kIsRate);
}
BENCHMARK(Encode)->Unit(benchmark::kMillisecond);

// Encodes once, outside the loop, then decodes the same ids on each iteration. The bytes figure
// counts the source text, not the decoded output.
void Decode(benchmark::State& state) {
  const auto tokenizer = platform::loadTokenizer(parlune::testing::testDataDir() / "tokenizers" / "regex-split",
                                                 platform::HubConfiguration::shared(), false);
  const std::string text = mixedText();
  const auto ids = tokenizer->encode(text, false);
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer->decode(ids, false).size());
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
