// What a later launch sends the running instance: frames arriving in pieces of any size, and
// the payload inside them. Input: one byte choosing the piece size, then the bytes on the wire.
#include <algorithm>

#include "fuzz_support.hpp"
#include "instance/guard.hpp"
#include "instance/payload.hpp"

using namespace korvaset;
using namespace korvaset::instance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 17 + 1;
  const std::string_view wire = fuzz::as_text(data + 1, size - 1);

  FrameReader reader;
  std::size_t taken = 0;
  while (taken < wire.size() && reader.state() == FrameReader::State::incomplete) {
    const std::size_t wanted = reader.wanted();
    FUZZ_CHECK(wanted > 0);
    const std::size_t n = std::min({piece, wanted, wire.size() - taken});
    reader.feed(wire.substr(taken, n));
    taken += n;
  }
  if (reader.state() != FrameReader::State::complete) return 0;
  FUZZ_CHECK(reader.wanted() == 0);
  FUZZ_CHECK(taken == frame_header_bytes + reader.payload().size());
  FUZZ_CHECK(encode_frame(reader.kind(), reader.payload()) == wire.substr(0, taken));

  // The running instance answers every message alike; known kinds reach the handler once.
  int calls = 0;
  const auto answer =
      handle_message(reader.kind(), reader.payload(), [&](const Forwarded&) { ++calls; });
  FUZZ_CHECK(answer == answer_handled);
  const auto decoded = decode_payload(reader.kind(), reader.payload());
  FUZZ_CHECK(calls == (decoded ? 1 : 0));
  if (!decoded) return 0;
  // A payload read back and sent again reads the same.
  const std::string resent = encode_payload(decoded->cwd, decoded->args);
  if (reader.kind() == kind_current) {
    const auto again = decode_payload(kind_current, resent);
    FUZZ_CHECK(again.has_value() && *again == *decoded);
  }
  return 0;
}
