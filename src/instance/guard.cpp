/*
 * Packs messages into frames, rebuilds them from arriving pieces, and drives a later launch's
 * search and delivery. What encode_frame makes, FrameReader takes apart at the other end;
 * handle_message then decodes the payload, and its result travels back through encode_answer and
 * decode_answer. The forwarding loop reaches the system only through the caller's steps.
 */
#include "instance/guard.hpp"

#include <algorithm>

namespace korvaset::instance {

namespace {

// Lowest byte first: 1543 in 8 bytes becomes 07 06 and six zeros.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller guarantees that at + bytes stays within `in`. Going through unsigned char stops a
// byte such as 0xFF from being sign-extended over the higher ones.
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return value;
}

}  // namespace

std::string lock_name(std::string_view identifier) {
  return std::string(identifier) + "-sim";
}

std::string endpoint_name(std::string_view identifier) {
  return std::string(identifier) + "-siw";
}

std::string endpoint_not_found_diagnostic() {
  return "single_instance detected an existing instance mutex, but the target window was not "
         "found within " +
         std::to_string(search_attempts * search_interval.count()) + "ms";
}

std::string forward_failed_diagnostic(int code) {
  return "single_instance failed to forward arguments to the running instance within " +
         std::to_string(send_timeout.count()) + "ms (error " + std::to_string(code) + ")";
}

std::string encode_frame(std::uint64_t kind, std::string_view payload) {
  std::string out;
  out.reserve(frame_header_bytes + payload.size());
  put_le(out, kind, 8);
  put_le(out, static_cast<std::uint32_t>(payload.size()), 4);
  out.append(payload);
  return out;
}

std::string encode_answer(std::uint64_t answer) {
  std::string out;
  put_le(out, answer, 8);
  return out;
}

std::optional<std::uint64_t> decode_answer(std::string_view bytes) {
  if (bytes.size() != answer_bytes) return std::nullopt;
  return get_le(bytes, 0, 8);
}

// Not 0 while incomplete, which keeps feed() moving: with 5 header bytes in, it asks for 7; with
// 30 of 100 payload bytes in, for 70.
std::size_t FrameReader::wanted() const {
  if (state_ != State::incomplete) return 0;
  if (header_.size() < frame_header_bytes) return frame_header_bytes - header_.size();
  return length_ - payload_.size();
}

FrameReader::State FrameReader::feed(std::string_view bytes) {
  while (state_ == State::incomplete && !bytes.empty()) {
    const std::size_t take = std::min(wanted(), bytes.size());
    if (header_.size() < frame_header_bytes) {
      header_.append(bytes.substr(0, take));
      if (header_.size() == frame_header_bytes) {
        kind_ = get_le(header_, 0, 8);
        length_ = get_le(header_, 8, 4);
        // Checked before reserve(), so a huge claimed length allocates nothing.
        if (length_ > max_payload_bytes) {
          state_ = State::invalid;
          break;
        }
        payload_.reserve(length_);
      }
    } else {
      payload_.append(bytes.substr(0, take));
    }
    bytes.remove_prefix(take);
    // Tested after the header too, so a frame with an empty payload completes at its 12th byte.
    if (header_.size() == frame_header_bytes && payload_.size() == length_)
      state_ = State::complete;
  }
  return state_;
}

std::uint64_t handle_message(std::uint64_t kind, std::string_view payload,
                             const SecondLaunchCallback& handler) {
  // The handler runs before the answer is returned, so its time counts against the waiting
  // launch's send_timeout.
  if (auto forwarded = decode_payload(kind, payload); forwarded && handler) handler(*forwarded);
  return answer_handled;
}

std::optional<std::string> forward_to_running_instance(const ForwardSteps& steps,
                                                       std::string_view payload) {
  bool found = false;
  for (int attempt = 1; attempt <= search_attempts; ++attempt) {
    if (steps.find()) {
      found = true;
      break;
    }
    // No pause follows the last attempt: 40 attempts have 39 pauses, 975 ms plus the time find
    // takes.
    if (attempt < search_attempts) steps.sleep(search_interval);
  }
  if (!found) return endpoint_not_found_diagnostic();
  if (auto sent = steps.send(kind_current, payload, send_timeout); !sent)
    return forward_failed_diagnostic(sent.error());
  return std::nullopt;
}

}  // namespace korvaset::instance
