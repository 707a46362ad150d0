/*
 * Stress-tests one DiarizerTimeline shared through a shared_ptr between three reader threads and
 * the main thread as writer. Each reader has its own seeded generator and loops until the atomic
 * done flag is set. The writer draws 3000 random actions from 40 buckets, most of which feed
 * frames. The shared reads counter lets the writer wait for fresh reader rounds before stopping
 * them. Reader assertions hold in any state: slot indices 0 to 3, four scratches, tentative
 * predictions in whole frames of four values, and at most 200 stored finalized values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "Sonalith/Diarizer/Timeline/DiarizerTimeline.hpp"

namespace {

using namespace sonalith;

// One writer feeds, upserts, removes, finalizes, resets and rolls back while readers take
// record snapshots, counts, names and the slot table, and name records themselves. Run under
// the tsan preset this is the check that every shared field is read and written under its lock.
TEST(DiarizerTimelineConcurrency, ReadersBesideAWriter) {
  auto config = DiarizerTimelineConfig::sortformerDefault();
  config.setMinFramesOff(2);
  // A cap of 50 frames is small next to what the writer adds between resets, so trimming of stored
  // frames happens while readers are reading.
  config.setMaxStoredFrames(50);
  const auto timeline = std::make_shared<DiarizerTimeline>(config);
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};

  auto reader = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    while (!done.load()) {
      for (const auto& [slot, speaker] : timeline->speakers()) {
        const auto snapshot = speaker->takeSnapshot();
        EXPECT_GE(snapshot.index, 0);
        EXPECT_LT(snapshot.index, 4);
        (void)speaker->description();
        (void)speaker->segmentCount();
        (void)speaker->numSpeechFrames();
        (void)speaker->speechDuration();
        (void)speaker->lastSegment();
        (void)speaker->name();
        (void)speaker->index();
        // About one record in 16 is renamed, so names are also written from reader threads.
        if (rng() % 16 == 0) speaker->rename("Reader " + std::to_string(seed));
      }
      const auto snapshot = timeline->takeSnapshot();
      EXPECT_EQ(snapshot.scratches.size(), 4u);
      EXPECT_EQ(snapshot.tentativePredictions.size() % 4, 0u);
      // 200 is the 50-frame cap times four slots.
      EXPECT_LE(snapshot.finalizedPredictions.size(), 200u);
      (void)timeline->numFrames();
      (void)timeline->hasSegments();
      (void)timeline->duration();
      (void)timeline->probability(static_cast<int64_t>(rng() % 4), timeline->numFinalizedFrames() - 1);
      (void)timeline->tentativeProbability(0, timeline->numFinalizedFrames());
      reads.fetch_add(1);
    }
  };

  std::vector<std::thread> readers;
  for (uint32_t seed = 1; seed <= 3; ++seed) readers.emplace_back(reader, seed);

  std::mt19937 rng(42);
  std::uniform_real_distribution<float> unit(0, 1);
  // Each value is 0.9 or 0.1 with even odds, so every slot switches between speech and silence at
  // random; a length of 0 gives an empty block.
  auto block = [&](size_t frames) {
    std::vector<float> values(frames * 4);
    for (auto& v : values) v = unit(rng) < 0.5f ? 0.9f : 0.1f;
    return values;
  };
  // The saved snapshot starts as the initial state, so a rollback drawn before any save still has
  // a snapshot to use.
  DiarizerTimeline::Snapshot saved = timeline->takeSnapshot();
  for (int step = 0; step < 3000; ++step) {
    // Bucket 0 finalizes, 1 resets, 2 saves and 3 rolls back. Buckets 4 to 7 upsert by name, 8 to
    // 10 install a record, 11 and 12 remove, and 13 resets by predicate. The other 26 of the 40
    // buckets add frames.
    const auto action = rng() % 40;
    if (action == 0) {
      timeline->finalize();
    } else if (action == 1) {
      timeline->reset(rng() % 2 == 0);
    } else if (action == 2) {
      saved = timeline->takeSnapshot();
    } else if (action == 3) {
      timeline->rollback(saved, rng() % 2 == 0);
    } else if (action < 8) {
      timeline->upsertSpeaker("Writer", static_cast<int64_t>(rng() % 4));
    } else if (action < 11) {
      timeline->upsertSpeaker(std::make_shared<DiarizerSpeaker>(Uuid::random(), 0), static_cast<int64_t>(rng() % 4),
                              rng() % 2 == 0);
    } else if (action < 13) {
      timeline->removeSpeaker(static_cast<int64_t>(rng() % 4), rng() % 2 == 0);
    } else if (action == 13) {
      timeline->resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.hasSegments(); });
    } else {
      timeline->addPredictions(block(rng() % 6), block(rng() % 4));
    }
  }
  // Let every reader finish at least one more round against the final state.
  const int64_t seen = reads.load();
  while (reads.load() < seen + 3) std::this_thread::yield();
  // done is set only after the readers have advanced, and the joins must come before the test ends
  // because the lambda captures locals by reference.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
