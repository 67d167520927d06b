// Texts that put UTF-8 sequences at the edges of the escaper's vector
// blocks (16 and 32 bytes, each byte judged against the three before it):
// every two-byte sequence, and the three- and four-byte ones around every
// range a lead allows, at each offset that cuts them at a block's edge,
// after plain ASCII or multi-byte text and before either. Shared by
// json_escape_test and the standalone arm64 check.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace report::testing {

inline void for_each_block_edge_text(const std::function<void(const std::string&)>& check) {
  std::vector<std::string> sequences;
  for (int b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (int b1 = 0; b1 <= 0xFF; ++b1) sequences.push_back({static_cast<char>(b0), static_cast<char>(b1)});
  }
  const unsigned char seconds[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA8, 0xA9, 0xBF, 0xC0};
  const unsigned char thirds[] = {0x41, 0x80, 0xA8, 0xA9, 0xBF, 0xC0};
  for (int b0 = 0xE0; b0 <= 0xF7; ++b0) {
    for (unsigned char b1 : seconds) {
      for (unsigned char b2 : thirds) {
        const std::string three{static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2)};
        sequences.push_back(three);
        for (unsigned char b3 : {0x41, 0x80, 0xBF, 0xE2}) sequences.push_back(three + static_cast<char>(b3));
      }
    }
  }
  const std::size_t offsets[] = {0, 1, 12, 13, 14, 15, 16, 17, 28, 29, 30, 31, 32, 33};
  std::string multibyte = "a";
  while (multibyte.size() < 40) multibyte += "\xc3\xa9";
  const std::string fillers[] = {std::string(40, 'a'), multibyte};
  std::string text;  // one buffer for all of them
  for (const std::string& sequence : sequences) {
    for (std::size_t offset : offsets) {
      for (const std::string& before : fillers) {
        for (const std::string& after : fillers) {
          text.assign(before, before.size() - offset, offset);
          text += sequence;
          text += after;
          check(text);
        }
      }
    }
  }
}

}  // namespace report::testing
