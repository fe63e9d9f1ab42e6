// The bytes a later launch sends the running instance: its working directory and command line,
// and how the running instance reads them back (including the older "|"-separated kind).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvaset::instance {

// Message kinds. Only the current kind is sent; the older one is still understood because the
// running instance may be talking to a launch of another version.
inline constexpr std::uint64_t kind_current = 1543;  // 0x607: zero-byte separated
inline constexpr std::uint64_t kind_legacy = 1542;   // 0x606: "|" separated, ends at a zero byte

// What the running instance answers to every message it has taken, whatever its kind.
inline constexpr std::uint64_t answer_handled = 1;

struct Forwarded {
  std::string cwd;
  std::vector<std::string> args;  // program path first, as the later launch saw it

  bool operator==(const Forwarded&) const = default;
};

// The kind 1543 payload: the working directory, then each argument preceded by one zero byte.
// Every piece is made valid UTF-8 (ill-formed sequences become U+FFFD); no terminating zero.
std::string encode_payload(std::string_view cwd, std::span<const std::string> args);

// Reads a payload of `kind`; nullopt for a kind this version does not know (ignored, though
// still answered). Empty pieces count: a trailing separator is a final empty argument.
std::optional<Forwarded> decode_payload(std::uint64_t kind, std::string_view bytes);

}  // namespace korvaset::instance
