#include "command/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace command {
namespace {

// A byte stream that hands out at most `chunk` bytes per read, so a test
// can put the read boundaries anywhere.
ByteSource string_source(const std::string& bytes, std::size_t chunk) {
  auto offset = std::make_shared<std::size_t>(0);
  return [&bytes, chunk, offset](char* buffer, std::size_t size) -> ssize_t {
    const std::size_t count = std::min({size, chunk, bytes.size() - *offset});
    std::memcpy(buffer, bytes.data() + *offset, count);
    *offset += count;
    return static_cast<ssize_t>(count);
  };
}

// The rules written out byte by byte, to compare the in-place reader with.
std::string normalised_by_hand(const std::string& bytes) {
  std::string text;
  std::string line;
  for (char byte : bytes) {
    if (byte != '\n') {
      line.push_back(byte);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text += line + '\n';
    line.clear();
  }
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    text += line + '\n';
  }
  return text;
}

// Read boundaries that split every interesting spot of small inputs, plus
// the production block size.
const std::vector<std::size_t> kChunks = {1, 2, 3, 5, 64, kReadBlockBytes};

TEST(LineReader, NormalisesLineEnds) {
  struct Case {
    const char* what;
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"empty file", "", ""},
      {"one line feed", "\n", "\n"},
      {"two line feeds", "\n\n", "\n\n"},
      {"CRLF, unterminated last line", "a\r\nb", "a\nb\n"},
      {"terminated lines copied unchanged", "one\ntwo\n", "one\ntwo\n"},
      {"only one CR dropped", "a\r\r\n", "a\r\n"},
      {"lone CR ends no line", "a\rb\n", "a\rb\n"},
      {"CR at line start stays", "\rb\n", "\rb\n"},
      {"last byte CR", "a\r", "a\n"},
      {"file of one CR", "\r", "\n"},
      {"CRLF alone", "\r\n", "\n"},
      {"empty lines kept, CRLF mixed", "\r\n\n\r\nx", "\n\n\nx\n"},
      {"bytes copied as they are", std::string("\0\xff\t \n", 5), std::string("\0\xff\t \n", 5)},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : kChunks) {
      for (std::size_t hint : {std::size_t{0}, c.input.size()}) {
        SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk) + ", hint " +
                     std::to_string(hint));
        auto text = read_lines(string_source(c.input, chunk), "log", hint, chunk);
        ASSERT_TRUE(text.has_value()) << text.error().text();
        EXPECT_EQ(*text, c.text);
      }
    }
  }
}

TEST(LineReader, LineLimitIsExactWhereverTheBlocksSplit) {
  const std::string max(kMaxLineBytes, 'x');
  struct Case {
    const char* what;
    std::string input;
    bool accepted;
  };
  const Case cases[] = {
      {"65535 + LF", max + "\n", true},
      {"65535 unterminated", max, true},
      {"65536 + LF", max + "x\n", false},
      {"65536 unterminated", max + "x", false},
      {"65534 + CRLF", max.substr(1) + "\r\n", true},
      {"65535 + CRLF: the CR counts", max + "\r\n", false},
      {"65534 + CR unterminated", max.substr(1) + "\r", true},
      {"65535 + CR unterminated", max + "\r", false},
      {"the count restarts after each LF", max + "\n" + max + "\n" + max, true},
      {"a long line after short ones", "a\nb\n" + max + "x\n", false},
      {"a long line after a CR", "\r" + max + "\n", false},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1000}, kMaxLineBytes, kMaxLineBytes + 1,
                              kMaxLineBytes + 2, kReadBlockBytes}) {
      SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
      auto text = read_lines(string_source(c.input, chunk), "/var/log/big.log", 0, chunk);
      if (c.accepted) {
        ASSERT_TRUE(text.has_value()) << text.error().text();
        EXPECT_EQ(*text, normalised_by_hand(c.input));
      } else {
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().text(), "/var/log/big.log: line too long (more than 65535 bytes)");
      }
    }
  }
}

// Random mixes of CR, LF and text, read with random boundaries and both with
// and without the size reserved, must match the rules byte for byte.
TEST(LineReader, MatchesTheRulesOnRandomInput) {
  std::mt19937 random(20240305);
  const char alphabet[] = {'\r', '\n', 'a', 'b'};
  for (int round = 0; round < 2000; ++round) {
    std::string input(random() % 200, '\0');
    for (char& byte : input) byte = alphabet[random() % 4];
    const std::size_t chunk = 1 + random() % 17;
    const std::size_t hint = round % 2 == 0 ? input.size() : random() % 50;
    SCOPED_TRACE("round " + std::to_string(round));
    auto text = read_lines(string_source(input, chunk), "log", hint, 1 + random() % 23);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    ASSERT_EQ(*text, normalised_by_hand(input));
  }
}

TEST(LineReader, ReadFailureEndsWithNoText) {
  int calls = 0;
  // One interruption (retried), one block of data, then a failure.
  ByteSource source = [&calls](char* buffer, std::size_t) -> ssize_t {
    switch (calls++) {
      case 0:
        errno = EINTR;
        return -1;
      case 1:
        std::memcpy(buffer, "a\n", 2);
        return 2;
      default:
        errno = EIO;
        return -1;
    }
  };
  auto text = read_lines(source, "/mnt/log", 0);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "read /mnt/log: input/output error");
  EXPECT_EQ(calls, 3);
}

// A size the memory cannot hold up front (a sparse file, a file larger than
// memory) still reads: its first block may end the read at a line too long,
// and a text that fits grows as it is read.
TEST(LineReader, SizeHintBeyondMemoryStillReads) {
  const std::size_t beyond = std::numeric_limits<std::size_t>::max() - 1;
  const std::string unbroken(kMaxLineBytes + 1, 'x');
  auto too_long = read_lines(string_source(unbroken, 4096), "/var/log/sparse.log", beyond);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "/var/log/sparse.log: line too long (more than 65535 bytes)");

  const std::string lines = "a\r\nb\n";
  auto text = read_lines(string_source(lines, 4096), "log", beyond);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "a\nb\n");
}

TEST(LineReader, LargeInputGrowsWithoutLoss) {
  std::string input;
  for (int line = 0; line < 200000; ++line) {
    input += "2024-03-05 14:07:09 worker " + std::to_string(line) + (line % 3 ? "\r\n" : "\n");
  }
  for (std::size_t hint : {std::size_t{0}, input.size()}) {
    SCOPED_TRACE("hint " + std::to_string(hint));
    auto text = read_lines(string_source(input, 1 << 16), "log", hint);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, normalised_by_hand(input));
  }
}

}  // namespace
}  // namespace command
