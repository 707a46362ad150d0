// Building the converter from the 140,000-line lexicon, against inflating the same file and
// splitting its lines (the floor of any build); and phonemize per word on a 1,000-word text.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Sonalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using sonalith::LuxTtsG2p;
namespace fs = std::filesystem;

fs::path data() { return parlune::testing::testDataDir() / "luxtts"; }
fs::path bigLexicon() { return data() / "big" / "luxtts_en_us_lexicon.tsv.zz"; }
fs::path aux() { return data() / "resources" / "luxtts_en_us_g2p_aux.json"; }

// Each iteration builds a full converter from the compressed lexicon; its entry count is kept live
// so the build cannot be dropped.
void BM_BuildConverter(benchmark::State& state) {
  for (auto _ : state) {
    LuxTtsG2p g(bigLexicon(), aux());
    benchmark::DoNotOptimize(g.entryCount());
  }
}
BENCHMARK(BM_BuildConverter)->Unit(benchmark::kMillisecond);

void BM_InflateAndSplitLines(benchmark::State& state) {
  for (auto _ : state) {
    // The whole compressed file is read into memory before inflation starts.
    std::ifstream in(bigLexicon(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    z_stream z{};
    // Window bits of -15 tell zlib to expect a raw deflate stream with a 32 KiB window and no zlib
    // header.
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(bytes.data());
    z.avail_in = uInt(bytes.size());
    std::string out;
    char buffer[1 << 16];
    int rc = Z_OK;
    // Inflation continues in 64 KiB pieces while inflate returns Z_OK; Z_STREAM_END or any error
    // code ends the loop.
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = inflate(&z, Z_NO_FLUSH);
      // Bytes produced in this pass: if 1,000 bytes of the buffer stay free, 65,536 - 1,000 =
      // 64,536 are appended.
      out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    std::vector<std::string_view> lines;
    // The views point into out, and a last line without a newline is not counted.
    for (size_t from = 0, eol; (eol = out.find('\n', from)) != std::string::npos; from = eol + 1)
      lines.emplace_back(out.data() + from, eol - from);
    benchmark::DoNotOptimize(lines.size());
  }
}
BENCHMARK(BM_InflateAndSplitLines)->Unit(benchmark::kMillisecond);

void BM_PhonemizePerWord(benchmark::State& state) {
  // Phonemizing uses the smaller lexicon in resources, not the big one that the build benchmarks
  // use.
  const LuxTtsG2p g(data() / "resources" / "luxtts_en_us_lexicon.tsv.zz", aux());
  const char* sentence[] = {"Hello,", "world.", "I",    "will",  "record", "the",  "dog's", "JSONFileReader",
                            "at",     "last",   "for",  "it",    "new",    "york", "blorft", "rock-n-roll",
                            "of",     "course", "21st", "$1.01"};
  std::string text;
  // The 1,000 words cycle through the 20 entries 50 times, each followed by one space.
  for (int i = 0; i < 1000; ++i) text += std::string(sentence[i % 20]) + " ";
  for (auto _ : state) benchmark::DoNotOptimize(g.phonemize(text));
  // Reports 1,000 items per iteration, so the reported rate is words per second.
  state.SetItemsProcessed(state.iterations() * 1000);  // words
}
BENCHMARK(BM_PhonemizePerWord)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
