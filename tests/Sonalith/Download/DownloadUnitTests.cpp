/*
 * Unit tests of the download layer's standalone pieces: configuration defaults and error texts,
 * progress arithmetic for single and concurrent transfers, Link and Retry-After headers and HTTP
 * dates, and token lookup from the environment. They also cover detection of HTML error pages, the
 * retryable and cancellation classifications, the retry loop's backoff, and URL origin and
 * redirect rules. Only the retry loop uses the hub fixture. Expected strings and numbers are
 * exact, so they also pin down the message formats.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <ctime>

#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/HttpClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"

namespace sonalith {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

TEST(DownloadTypes, DefaultsAndMessages) {
  const auto& d = DownloadConfig::defaultConfig();
  EXPECT_EQ(d.timeout, 1800);
  EXPECT_EQ(d.minStallBytes, 1048576);
  EXPECT_EQ(d.stallWindow, 120);
  EXPECT_EQ(d.maxConcurrentFiles, 4);

  // The stall window is printed as whole seconds, so 120.7 becomes 120s.
  EXPECT_STREQ(DownloadError::stalled("a.bin", 120.7).what(),
               "Download of a.bin stalled (no meaningful progress for 120s); cancelled for retry.");
  EXPECT_STREQ(DownloadError::modelMissing("repo", {"A", "B"}).what(),
               "Sonalith offline mode: required models missing for repo: A, B");
  // An empty list still leaves the colon and space after the repository.
  EXPECT_STREQ(DownloadError::modelMissing("repo", {}).what(), "Sonalith offline mode: required models missing for repo: ");
  EXPECT_STREQ(DownloadError::rateLimited(429, "busy").what(), "Hugging Face rate limit encountered: busy");
  EXPECT_STREQ(DownloadError::downloadFailed("x", std::make_exception_ptr(HTTPStatusError(404))).what(),
               "Failed to download x: The operation couldn't be completed. (HTTP error 404.)");
  EXPECT_STREQ(DownloadError::invalidArtifact("p", "empty file").what(),
               "Downloaded artifact for p is invalid (empty file); refusing to cache it.");
  EXPECT_STREQ(DownloadError::invalidResponse().what(), "Received an invalid response from Hugging Face.");
  // An empty subpath leaves the repository name alone; a non-empty one is joined to it with a
  // slash.
  EXPECT_STREQ(DownloadError::notFound("o/r", "").what(), "Not found on Hugging Face: o/r");
  EXPECT_STREQ(DownloadError::notFound("o/r", "160ms").what(), "Not found on Hugging Face: o/r/160ms");
  EXPECT_FALSE(RetryPolicy::isRetryable(std::make_exception_ptr(DownloadError::notFound("o/r", ""))));
}

TEST(DownloadTypes, ProgressReporterFallsBackToFileCounts) {
  std::vector<DownloadProgress> seen;
  // The second value scales every fraction, so a finished download reports 0.5, not 1.
  ProgressReporter r{[&](const DownloadProgress& p) { seen.push_back(p); }, 0.5};
  EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 100, 0, 1));
  r.liveBytesCallback(0, 0, 0, 3)(500, 500);  // unknown sizes: nothing live
  EXPECT_TRUE(seen.empty());
  // With byte totals of zero it falls back to file counts: one of three files done gives 0.5 ×
  // 1/3.
  r.report(0, 0, 1, 3);
  EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.5 / 3);
  r.report(0, 0, 0, 0);  // no files at all
  EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.5);
  r.liveBytesCallback(50, 100, 1, 2)(900, -1);  // beyond the total
  // Progress beyond the total is capped at the full scale of 0.5.
  EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.5);
  EXPECT_EQ(seen.back().phase, DownloadPhase::downloading(1, 2));
}

TEST(DownloadTypes, ConcurrentProgressNeverDecreasesAndCountsEachFileOnce) {
  std::vector<DownloadProgress> seen;
  ConcurrentProgress p(ProgressReporter{[&](const DownloadProgress& v) { seen.push_back(v); }, 1.0}, 1000, 2);
  auto a = p.liveBytesCallback(0);
  auto b = p.liveBytesCallback(1);
  a(300, 500);
  a(400, 500);  // the same file again replaces its count
  // Each file keeps only its latest count, so the total is 400 of 1000, not 300 + 400.
  EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.4);
  b(200, 500);
  EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.6);
  a(0, 500);  // that file started over: the maximum is kept
  EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.6);
  // Completing file 0 counts its full 500 bytes: 500 + 200 of 1000 gives 0.7, and the phase counts
  // one of two files done.
  p.completeFile(0, 500);
  EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.7);
  EXPECT_EQ(seen.back().phase, DownloadPhase::downloading(1, 2));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].fractionCompleted, seen[i - 1].fractionCompleted);

  std::vector<double> empty;
  // With zero bytes and zero files, completing still reports exactly once, with 1.0.
  ConcurrentProgress none(ProgressReporter{[&](const DownloadProgress& v) { empty.push_back(v.fractionCompleted); }, 1.0}, 0, 0);
  none.completeFile(0, 0);
  EXPECT_EQ(empty, std::vector<double>{1.0});
}

TEST(HFClientHeaders, NextPageFromLink) {
  struct Case {
    std::string link;
    std::optional<std::string> next;
  };
  // Matching ignores case, finds next among several rel tokens, skips entries without rel, and
  // yields nothing when no entry is next or the bracket never closes. A comma inside the brackets
  // stays part of the URL.
  for (const auto& c : std::vector<Case>{
           {R"(<https://h/a?p=1>; rel="prev", <https://h/a?p=3>; rel="next")", "https://h/a?p=3"},
           {R"(<https://h/A?P=3>; REL=NEXT)", "https://h/A?P=3"},
           {R"(<https://h/x>; rel="last next")", "https://h/x"},
           {R"(<https://h/skip>; title="x", <https://h/y>; rel=next)", "https://h/y"},
           {R"(<https://h/p>; rel="prev", <https://h/l>; rel="last")", std::nullopt},
           {R"(<https://h/never-closed; rel="next")", std::nullopt},
           {R"(<https://h/a,b>; rel="next")", "https://h/a,b"},
       }) {
    HttpResponse r;
    r.headers.add("Link", c.link);
    EXPECT_EQ(HFClient::nextPageURL(r), c.next) << c.link;
  }
  EXPECT_FALSE(HFClient::nextPageURL(HttpResponse{}));
}

TEST(HFClientHeaders, RetryAfterSecondsAndDates) {
  auto wait = [](std::string v) {
    HttpResponse r;
    r.headers.add("Retry-After", v);
    return HFClient::retryAfter(r);
  };
  // Seconds may be fractional, negatives clamp to 0, and leading blanks or words give nothing. A
  // date in the past means a wait of 0.
  EXPECT_EQ(wait("120"), 120.0);
  EXPECT_EQ(wait("0.5"), 0.5);
  EXPECT_EQ(wait("-5"), 0.0);
  EXPECT_EQ(wait(" 5"), std::nullopt);
  EXPECT_EQ(wait("soon"), std::nullopt);
  EXPECT_EQ(wait("Wed, 21 Oct 2015 07:28:00 GMT"), 0.0);
  // Dates beyond what the clock's nanoseconds hold: long past, and centuries ahead.
  EXPECT_EQ(wait("Sat, 01 Jan 1600 00:00:00 GMT"), 0.0);
  const auto farAhead = wait("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(farAhead);
  // 7000 × 365 × 86400 seconds is 7000 years of days, a lower bound far below the real distance,
  // so a value clipped to the clock's range would fail it.
  EXPECT_GT(*farAhead, 7000.0 * 365 * 86400);
  // A date 90 seconds ahead in the HTTP date format. The bounds allow for the fraction that
  // to_time_t drops and for time passing before the parse.
  const auto ahead = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::seconds(90));
  char text[64];
  std::tm tm{};
  gmtime_r(&ahead, &tm);
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  auto seconds = wait(text);
  ASSERT_TRUE(seconds);
  EXPECT_GT(*seconds, 60);
  EXPECT_LE(*seconds, 91);
  EXPECT_FALSE(HFClient::retryAfter(HttpResponse{}));
}

// HTTP dates use English names whatever LC_TIME says; each locale found here runs the table.
TEST(HFClientHeaders, HttpDatesInEveryFormatWhateverTheLocale) {
  struct Case {
    const char* text;
    std::optional<int64_t> epoch;
  };
  // Each text is paired with its Unix seconds, or with nullopt when it must be rejected. Rejected
  // cases include impossible dates and times, zones other than GMT and UTC, trailing text,
  // non-English names, and a two-digit year in the comma-separated form.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},  // obsolete RFC 850 form, two-digit year
      {"Sun Nov  6 08:49:37 1994", 784111777},        // obsolete asctime form
      {"sun, 06 nov 1994 08:49:37 GMT", 784111777},
      {"Wed, 21 Oct 2015 07:28:00 UTC", 1445412480},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Sat, 01 Jan 1600 00:00:00 GMT", -11676096000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Fri, 30 Feb 2024 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:-9:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT later", std::nullopt},
      {"Son, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Mi, 21 Okt 2015 07:28:00 GMT", std::nullopt},  // names of a German locale
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  // Runs the table plus one future Retry-After date. It runs first in the current locale, then
  // again under each locale below that the system can set.
  auto runTable = [&] {
    for (const auto& c : cases) {
      auto parsed = HFClient::parseHttpDate(c.text);
      ASSERT_EQ(parsed.has_value(), c.epoch.has_value()) << c.text;
      if (parsed) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count(), *c.epoch)
            << c.text;
      }
    }
    HttpResponse r;
    r.headers.add("Retry-After", "Wed, 21 Oct 2099 07:28:00 GMT");
    auto wait = HFClient::retryAfter(r);
    ASSERT_TRUE(wait);
    EXPECT_GT(*wait, 0);
  };
  runTable();
  // The text setlocale returns is copied, since a later call may overwrite it. LC_TIME is restored
  // after the loop, so later tests see the locale they started with.
  const std::string saved = std::setlocale(LC_TIME, nullptr);
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8", "ja_JP.UTF-8", "de_DE", "fr_FR"}) {
    // A locale that is not installed is skipped, so the loop may not run at all.
    if (!std::setlocale(LC_TIME, name)) continue;
    SCOPED_TRACE(name);
    runTable();
  }
  std::setlocale(LC_TIME, saved.c_str());
}

TEST(HFClientToken, FirstPresentVariableWinsAndEmptyCounts) {
  {
    // The first variable that is set wins, even when a later one is also set.
    Environment::ScopedOverride env(Env{{"HF_TOKEN", "a"}, {"HUGGING_FACE_HUB_TOKEN", "b"}});
    EXPECT_EQ(HFClient::huggingFaceToken(), "a");
  }
  {
    Environment::ScopedOverride env(Env{{"HUGGINGFACEHUB_API_TOKEN", "c"}});
    EXPECT_EQ(HFClient::huggingFaceToken(), "c");
  }
  {
    // An empty HF_TOKEN still counts as present, so it wins over the later variable and the result
    // is an empty string, not nothing.
    Environment::ScopedOverride env(Env{{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "b"}});
    EXPECT_EQ(HFClient::huggingFaceToken(), "");
  }
  Environment::ScopedOverride env(Env{});
  EXPECT_FALSE(HFClient::huggingFaceToken());
}

TEST(HFClientBodies, JsonCheckRejectsErrorPages) {
  // Leading blanks are skipped before the check, so a body starting with [ passes, and bytes that
  // are not text are not rejected.
  EXPECT_NO_THROW(HFClient::validateJSONResponse("  \n [", "p"));
  EXPECT_NO_THROW(HFClient::validateJSONResponse(std::string("\xff\xfe\x00\x01", 4), "p"));
  // An XML error document and an HTML page longer than 100 characters both raise
  // htmlErrorResponse. The error carries the given path and at most 100 characters of the page,
  // starting at its first <.
  for (std::string page : {std::string("\n <?xml version=\"1.0\"?><Error/>"), std::string("  <html>") + std::string(300, 'x')}) {
    try {
      HFClient::validateJSONResponse(page, "folder");
      ADD_FAILURE();
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Kind::htmlErrorResponse);
      EXPECT_EQ(e.path(), "folder");
      EXPECT_LE(e.detail().size(), 100u);
      EXPECT_EQ(e.detail().front(), '<');
    }
  }
  EXPECT_TRUE(HFClient::looksLikeHTML("\n\t<!DOCTYPE HTML>"));
  EXPECT_FALSE(HFClient::looksLikeHTML("{\"a\": \"<html>\"}"));
}

TEST(RetryPolicyTests, RetryableAndCancellationTables) {
  auto retryable = [](auto e) { return RetryPolicy::isRetryable(std::make_exception_ptr(e)); };
  // Retried: timeouts, lost connections, rate limits, stalls, invalid artifacts and a wrapped 502.
  // Not retried: cancellation, an untrusted certificate, a wrapped 404, disabled network, HTML
  // error pages and unknown exception types.
  EXPECT_TRUE(retryable(URLError(URLError::Code::timedOut)));
  EXPECT_TRUE(retryable(URLError(URLError::Code::networkConnectionLost)));
  EXPECT_FALSE(retryable(URLError(URLError::Code::cancelled)));
  EXPECT_FALSE(retryable(URLError(URLError::Code::serverCertificateUntrusted)));
  EXPECT_TRUE(retryable(DownloadError::rateLimited(429, "m")));
  EXPECT_TRUE(retryable(DownloadError::stalled("p", 1)));
  EXPECT_TRUE(retryable(DownloadError::invalidArtifact("p", "r")));
  EXPECT_TRUE(retryable(DownloadError::downloadFailed("p", std::make_exception_ptr(HTTPStatusError(502)))));
  EXPECT_FALSE(retryable(DownloadError::downloadFailed("p", std::make_exception_ptr(HTTPStatusError(404)))));
  EXPECT_FALSE(retryable(DownloadError::networkDisabled("x")));
  EXPECT_FALSE(retryable(DownloadError::htmlErrorResponse("p", "")));
  EXPECT_FALSE(retryable(CancellationError()));
  EXPECT_FALSE(retryable(std::runtime_error("other")));

  auto cancelled = [](auto e) { return isCancellation(std::make_exception_ptr(e)); };
  EXPECT_TRUE(cancelled(URLError(URLError::Code::cancelled)));
  EXPECT_TRUE(cancelled(CancellationError()));
  // Buried two levels deep under underlying errors.
  auto inner = DownloadError::downloadFailed("a", std::make_exception_ptr(CancellationError()));
  EXPECT_TRUE(cancelled(DownloadError::downloadFailed("b", std::make_exception_ptr(inner))));
  EXPECT_FALSE(cancelled(DownloadError::downloadFailed("b", std::make_exception_ptr(HTTPStatusError(500)))));
  EXPECT_FALSE(cancelled(URLError(URLError::Code::timedOut)));
  // A load stopped in the runtime, also under a retry hint; other runtime failures are not.
  const platform::ModelError stoppedLoad(platform::ModelError::Code::cancelled, {});
  EXPECT_TRUE(cancelled(RetryPolicy::RetryAfterHint(std::make_exception_ptr(stoppedLoad), 1)));
  EXPECT_FALSE(cancelled(platform::ModelError(platform::ModelError::Code::transientFailure, "io")));
}

// Reuses the hub fixture for its recording sleeper and captured warnings; these tests make no hub
// request.
class RetryLoop : public testing::HubTest {};

TEST_F(RetryLoop, WaitsDoubleFromTheMinimumAndStopAtTheLimit) {
  int calls = 0;
  // Four attempts give three waits that double from the 1.0 minimum, as 1, 2 and 4. Attempt
  // numbers start at 1, and the last failure is rethrown with its own type.
  EXPECT_THROW(RetryPolicy::withRetry("label", 4, 1.0, AppLogger("Test"),
                                      [&](int attempt) -> int {
                                        EXPECT_EQ(attempt, ++calls);
                                        throw URLError(URLError::Code::timedOut);
                                      }),
               URLError);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(recordedWaits(), (std::vector<double>{1.0, 2.0, 4.0}));
  EXPECT_TRUE(warnings.contains("Download attempt 1 for label failed: The request timed out. Retrying in 1.0s."));

  calls = 0;
  // With a limit of one attempt there is no wait, so the recorded count stays at the three from
  // before.
  EXPECT_THROW(RetryPolicy::withRetry("one", 1, 1.0, AppLogger("Test"),
                                      [&](int) -> int {
                                        ++calls;
                                        throw URLError(URLError::Code::timedOut);
                                      }),
               URLError);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(recordedWaits().size(), 3u);

  // A server delay equal to the backoff: that wait, without the note.
  EXPECT_EQ(RetryPolicy::withRetry("eq", 2, 2.0, AppLogger("Test"),
                                   [&](int attempt) -> int {
                                     // Attempt 1 fails with a hint of 2.0 s, equal to the 2.0
                                     // minimum, so the one wait is 2.0 and attempt 2's result of 7
                                     // is returned.
                                     if (attempt == 1)
                                       throw RetryPolicy::RetryAfterHint(
                                           std::make_exception_ptr(DownloadError::rateLimited(429, "m")), 2.0);
                                     return 7;
                                   }),
            7);
  EXPECT_EQ(recordedWaits().back(), 2.0);
  EXPECT_TRUE(warnings.contains("Retrying in 2.0s."));
}

TEST(RetryLoopReal, CancellationDuringTheWaitEndsAtOnce) {
  std::stop_source stop;
  // The stop is requested from another thread, which is joined before the call. The first one-hour
  // wait must therefore end at once with CancellationError rather than lead to another attempt.
  std::jthread canceller([&] { stop.request_stop(); });
  canceller.join();
  EXPECT_THROW(RetryPolicy::withRetry("x", 3, 3600.0, AppLogger("Test"),
                                      [](int) -> int { throw URLError(URLError::Code::timedOut); }, stop.get_token()),
               CancellationError);
}

TEST(HttpUrls, OriginsAndPaths) {
  // Origins lower-case the scheme and host and add 443 for https when no port is given. Non-HTTP
  // schemes and text that is not a URL give nothing.
  EXPECT_EQ(url::origin("HTTPS://Hub.Example/a"), "https://hub.example:443");
  EXPECT_EQ(url::origin("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
  EXPECT_FALSE(url::origin("ftp://example.com/a"));
  EXPECT_FALSE(url::origin("not a url"));
  // Slashes and + are kept, while the blank and the two UTF-8 bytes of ü are percent-encoded.
  EXPECT_EQ(url::percentEncodePath("dir/with blank+ü.bin"), "dir/with%20blank+%C3%BC.bin");
  EXPECT_EQ(url::resolve("http://a:1/x/y", "/z"), "http://a:1/z");
  EXPECT_EQ(url::path("http://a:1/api/models/x?cursor=2"), "/api/models/x");
}

TEST(HttpUrls, RedirectFromHttpsToHttpIsRefused) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  for (const auto& c : {
           // Redirects that stay on https, stay on http, or move from http to https are allowed.
           // https to http is refused whatever the port or the case of the scheme, and so is any
           // non-HTTP target.
           Case{"https://hub.example/a", "https://cdn.example/b", true},
           Case{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b", true},
           Case{"http://127.0.0.1:1/a", "https://127.0.0.1:2/b", true},
           Case{"https://hub.example/a", "http://hub.example/a", false},
           Case{"HTTPS://hub.example/a", "HTTP://cdn.example:443/b", false},
           Case{"https://hub.example/a", "ftp://hub.example/a", false},
       }) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(url::allowsRedirect(c.from, c.to), c.allowed);
  }
}

}  // namespace
}  // namespace sonalith
