/*
 * Checks how raw terminal bytes become keys, in one go through `decode_keys` and piecewise through
 * a `KeyDecoder`. The decoder is fed each read and then asked for keys until it has none; bytes
 * that could still grow into a longer sequence stay pending. A pause settles what is pending,
 * which is how a lone Escape is told from the start of an arrow key.
 */
#include "cli/term/keys.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rux::cli::term {
namespace {

Key k(KeyKind kind) { return Key{kind, 0}; }

TEST(KeyDecoder, DecodesWhatTerminalsSend) {
  const struct {
    std::string bytes;
    std::vector<Key> keys;
  } cases[] = {
      {"\r", {k(KeyKind::Enter)}},
      {"\n", {k(KeyKind::Enter)}},
      {"\r\n", {k(KeyKind::Enter)}},
      {"\r\r", {k(KeyKind::Enter), k(KeyKind::Enter)}},
      {"\t", {k(KeyKind::Tab)}},
      {"\x1b[Z", {k(KeyKind::BackTab)}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {k(KeyKind::Up), k(KeyKind::Down), k(KeyKind::Right), k(KeyKind::Left)}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", {k(KeyKind::Up), k(KeyKind::Down), k(KeyKind::Right), k(KeyKind::Left)}},
      {"\x1b[1;5A", {k(KeyKind::Up)}},  // with modifiers
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[3~", {k(KeyKind::Home), k(KeyKind::End), k(KeyKind::Home), k(KeyKind::End), k(KeyKind::Delete)}},
      {"\x7f\x08", {k(KeyKind::Backspace), k(KeyKind::Backspace)}},
      {"\x1b[15~j", {k(KeyKind::Unknown), Key::of('j')}},  // F5 is consumed whole
      {"\x1b", {k(KeyKind::Escape)}},
      {"\x1bq", {k(KeyKind::Escape), Key::of('q')}},
      {"y中", {Key::of('y'), Key::of(U'\u4e2d')}},
      {"\x01", {k(KeyKind::Unknown)}},
      {"\xff" "a", {k(KeyKind::Unknown), Key::of('a')}},
      {"\xc2\x85", {k(KeyKind::Unknown)}},  // a C1 control character
  };
  // The input here is complete, so the row with ESC alone gives Escape at once, where a
  // `KeyDecoder` fed the same byte would wait.
  for (const auto& c : cases) {
    auto got = decode_keys(c.bytes);
    EXPECT_EQ(std::vector<Key>(got.begin(), got.end()), c.keys) << ::testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, ASequenceSplitOverReadsIsOneKey) {
  const std::vector<std::vector<std::string>> splits = {
      {"\x1b", "[B"}, {"\x1b[", "B"}, {"\x1b", "[", "1;5", "B"}, {"\x1bO", "B"},
  };
  for (const auto& reads : splits) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    for (const auto& bytes : reads) {
      // Keys are taken after every read, so an Escape reported too early, after the first byte
      // alone, would end up in `keys` ahead of Down.
      decoder.feed(bytes);
      while (auto key = decoder.next()) keys.push_back(*key);
    }
    EXPECT_EQ(keys, std::vector<Key>{k(KeyKind::Down)});
    EXPECT_FALSE(decoder.pending());
  }

  KeyDecoder utf8;
  // U+4E2D is e4 b8 ad in UTF-8; two of its three bytes give no key yet.
  utf8.feed("\xe4\xb8");
  EXPECT_EQ(utf8.next(), std::nullopt);
  utf8.feed("\xad");
  EXPECT_EQ(utf8.next(), Key::of(U'\u4e2d'));
}

TEST(KeyDecoder, APauseAfterALoneEscapeMakesItAnEscape) {
  KeyDecoder decoder;
  decoder.feed("\x1b");
  EXPECT_EQ(decoder.next(), std::nullopt) << "ESC alone may start a sequence";
  EXPECT_TRUE(decoder.pending());
  EXPECT_EQ(decoder.pause(), k(KeyKind::Escape));
  EXPECT_FALSE(decoder.pending());

  decoder.feed("\x1b[1;");
  EXPECT_EQ(decoder.pause(), k(KeyKind::Unknown)) << "an unfinished sequence is dropped";
  decoder.feed("k");
  EXPECT_EQ(decoder.next(), Key::of('k'));
  // The decoder is empty after "k", so a pause has nothing to settle.
  EXPECT_EQ(decoder.pause(), std::nullopt);
}

}  // namespace
}  // namespace rux::cli::term
