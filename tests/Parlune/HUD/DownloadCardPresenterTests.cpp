/*
 * Checks DownloadCardPresenter::content, a static function that maps an optional download, the
 * reason the card was shown and a Formatters instance to a Content value holding the card's
 * titles, progress bar value, amount and percent labels and buttons. Cases are kept in tables and
 * run in one loop each, with SCOPED_TRACE naming the case that fails. The formatters use the en_US
 * locale and UTC, and the expected byte labels such as "252 MB of 600 MB" rely on them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Parlune/HUD/DownloadCardPresenter.hpp"
#include "Parlune/Shared/UI/Formatters.hpp"

namespace parlune::testing {
namespace {

using Reason = DownloadCardModel::Reason;
using Kind = ModelDownload::Model::Kind;
using Content = DownloadCardPresenter::Content;
using Button = DownloadCardPresenter::Button;
using Action = DownloadCardPresenter::Action;

// A speech-model download of 600,000,000 bytes with an empty model name; only progress and failure
// vary per case.
ModelDownload speech(std::optional<double> progress, std::optional<std::string> failure = std::nullopt) {
  return {{Kind::speech, {}}, progress, 600000000, std::move(failure)};
}

// A cleanup download named Tesselor; its size defaults to 1,600,000,000 bytes and may be nullopt
// to test progress without a total.
ModelDownload tesselor(std::optional<double> progress, std::optional<int64_t> size = 1600000000,
                       std::optional<std::string> failure = std::nullopt) {
  return {{Kind::cleanup, "Tesselor"}, progress, size, std::move(failure)};
}

// Expected subtitle for a speech download shown with Reason::started, whether or not its progress
// can be measured yet.
const std::string speechStarted = "Parlune needs it to turn your voice into text. Dictation starts once it finishes.";

// Titles, explanations, progress rows and buttons for each kind of download and reason.
TEST(DownloadCardPresenter, ContentFollowsTheDownloadAndTheReason) {
  struct Case {
    const char* name;
    ModelDownload download;
    Reason reason;
    Content content;
  };
  // Worked numbers: 0.42 of 600,000,000 bytes is 252,000,000, shown as "252 MB of 600 MB" and
  // "42%"; 0.25 of 1,600,000,000 is "400 MB of 1.6 GB". Without progress the bar is nullopt and
  // the labels read "Setting up…" and empty. In a failure both labels are empty, the second
  // boolean turns true and the icon changes. A failure message gains a full stop only when it
  // lacks one.
  const std::vector<Case> cases = {
      {"speech download under way", speech(0.42), Reason::started,
       {true, false, "arrow.down", "Downloading the speech model", speechStarted, 0.42, "252 MB of 600 MB", "42%", {}}},
      {"speech before it can be measured", speech(std::nullopt), Reason::started,
       {true, false, "arrow.down", "Setting up the speech model", speechStarted, std::nullopt, "Setting up…", "", {}}},
      {"speech awaited by a press", speech(0.1), Reason::hotkeyPressed,
       {true, false, "arrow.down", "Parlune is getting ready",
        "Dictation needs the speech model. It starts as soon as the download finishes.", 0.1, "60 MB of 600 MB", "10%",
        {}}},
      {"progress without a size", tesselor(0.5, std::nullopt), Reason::started,
       {true, false, "arrow.down", "Downloading Tesselor",
        "Tesselor turns your speech into tidy, punctuated text. Until it's ready, you can paste raw transcripts or "
        "wait.",
        0.5, "Downloading…", "50%", {}}},
      {"cleanup awaited by a press", tesselor(0.25), Reason::hotkeyPressed,
       {true, false, "arrow.down", "Parlune is getting ready",
        "Dictation starts once Tesselor finishes downloading. Raw transcripts are pasted as spoken, without cleanup.",
        0.25, "400 MB of 1.6 GB", "25%",
        {{"Wait", Action::close, false}, {"Paste Raw Transcripts for Now", Action::useRaw, true}}}},
      {"cleanup failed", tesselor(std::nullopt, 1600000000, "Connection lost"), Reason::hotkeyPressed,
       {true, true, "exclamationmark", "Couldn't download Tesselor",
        "Connection lost. You can try again, or paste raw transcripts until it works.", std::nullopt, "", "",
        {{"Paste Raw Transcripts for Now", Action::useRaw, false}, {"Try Again", Action::retry, true}}}},
      {"speech failed, with a message that ends its sentence",
       speech(std::nullopt, "Download of x stalled; cancelled for retry."), Reason::started,
       {true, true, "exclamationmark", "Couldn't download the speech model",
        "Download of x stalled; cancelled for retry.", std::nullopt, "", "", {{"Try Again", Action::retry, true}}}},
      {"speech failed, with a message that ends without a stop",
       speech(std::nullopt, "Could not connect to the server"), Reason::hotkeyPressed,
       {true, true, "exclamationmark", "Couldn't download the speech model", "Could not connect to the server.",
        std::nullopt, "", "", {{"Try Again", Action::retry, true}}}},
  };
  const Formatters formatters(Formatters::Options{"en_US", "UTC", {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Single fields are compared first so a failure names the differing text; the whole comparison
    // also covers the flags, the icon and the bar value.
    const Content content = DownloadCardPresenter::content(c.download, c.reason, formatters);
    EXPECT_EQ(content.title, c.content.title);
    EXPECT_EQ(content.subtitle, c.content.subtitle);
    EXPECT_EQ(content.amount, c.content.amount);
    EXPECT_EQ(content.percent, c.content.percent);
    EXPECT_EQ(content.buttons, c.content.buttons);
    EXPECT_EQ(content, c.content);
  }
}

// Percentages are cut toward zero, and a progress out of range or not finite never overflows the
// bar or the label.
TEST(DownloadCardPresenter, ProgressIsCutAndClamped) {
  struct Case {
    double progress;
    double bar;
    const char* amount;
    const char* percent;
  };
  // NaN and infinity both fall back to an empty bar, not a full one. 0.999 shows 99% because the
  // percent is cut rather than rounded, while its amount of 599.4 MB keeps a decimal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0.999, 0.999, "599.4 MB of 600 MB", "99%"},
      {0, 0, "0 KB of 600 MB", "0%"},
      {1.7, 1, "600 MB of 600 MB", "100%"},
      {-0.2, 0, "0 KB of 600 MB", "0%"},
      {nan, 0, "0 KB of 600 MB", "0%"},
      {infinity, 0, "0 KB of 600 MB", "0%"},
  };
  const Formatters formatters(Formatters::Options{"en_US", "UTC", {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    const Content content = DownloadCardPresenter::content(speech(c.progress), Reason::started, formatters);
    // Any measured progress, even out of range, still yields a bar value.
    ASSERT_TRUE(content.progress);
    EXPECT_DOUBLE_EQ(*content.progress, c.bar);
    EXPECT_EQ(content.amount, c.amount);
    EXPECT_EQ(content.percent, c.percent);
  }
}

TEST(DownloadCardPresenter, NothingToShowDrawsNoCard) {
  const Formatters formatters(Formatters::Options{"en_US", "UTC", {}});
  // Without a download the presenter returns a default Content.
  EXPECT_EQ(DownloadCardPresenter::content(std::nullopt, Reason::hotkeyPressed, formatters), Content{});
}

}  // namespace
}  // namespace parlune::testing
