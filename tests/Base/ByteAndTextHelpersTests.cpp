/*
 * Tests small byte and text helpers: Base64 encoding with strict decoding, ASCII-only trimming and
 * case handling, a write loop that delivers a whole buffer through partial writes, and turning an
 * exception pointer into text. The write test runs a reader thread so that the pipe drains while
 * the writer waits.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "Base/AsciiText.hpp"
#include "Base/Base64.hpp"
#include "Base/ErrorDescription.hpp"
#include "Base/WriteAll.hpp"

using namespace sonalith;

namespace {

TEST(Base64, RoundTripsTheStandardVectorsAndAllByteValues) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  // Each pair is checked in both directions. The last pair holds a zero byte and high bytes, so
  // the codec must treat its data as raw bytes.
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }
  std::string all;
  // Every byte value from 0 to 255 appears once, so each value falls at several positions within
  // the three-byte groups.
  for (int i = 0; i < 256; ++i) all += char(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Base64, RefusesAnythingButPaddedText) {
  // Missing or partial padding, data after padding, padding in the middle, whitespace, a newline
  // and URL-safe characters all give nullopt, never a partial result.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm-v", "Z=g="})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

TEST(AsciiText, TrimsTheGivenCharactersAndLowercasesOnlyAscii) {
  EXPECT_EQ(ascii::trimmed(" \t\r\n\v\f a b \f\n"), "a b");
  EXPECT_EQ(ascii::trimmed(" \t "), "");
  // With an explicit set, only those characters are stripped, so the leading newline stays.
  EXPECT_EQ(ascii::trimmed("\n a\t", " \t"), "\n a");
  // Bytes above 0x7F pass through unchanged, and only A to Z are lowered.
  EXPECT_EQ(ascii::lowercased("MiXeD-09 \xC3\x89"), "mixed-09 \xC3\x89");
  EXPECT_TRUE(ascii::equalsIgnoringCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii::equalsIgnoringCase("ETag", "ETags"));
  EXPECT_FALSE(ascii::equalsIgnoringCase("\xC3\x89", "\xC3\xA9"));
}

// A pipe holds far less than the buffer, so the writer meets short writes until the reader
// drains it.
TEST(WriteAll, DeliversAWholeBufferThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string data(1 << 20, '\0');
  // A varying pattern makes a dropped or reordered chunk change the received bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, size_t(n));
  });
  EXPECT_TRUE(writeAll(fds[1], data));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, data);

  // A bad descriptor must make writeAll return false and leave errno as the failed write set it.
  errno = 0;
  EXPECT_FALSE(writeAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

TEST(Describe, GivesTheMessageOrAFixedText) {
  EXPECT_EQ(describe(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
  // A thrown non-exception value and a null pointer both give the fixed text.
  EXPECT_EQ(describe(std::make_exception_ptr(42)), "unknown error");
  EXPECT_EQ(describe(nullptr), "unknown error");
}

}  // namespace
