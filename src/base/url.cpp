/*
 * Turns a string, optionally with a base Url, into a Url record and writes such records back as
 * text. parse_url first cleans the input, then a one-shot Parser walks it with a state machine:
 * run() hands the byte at the pointer, and at the end kEof, to step(), which fills url_ and picks
 * the next state. A state passes a byte on to its successor by moving the pointer back, so one
 * byte can be seen several times. Text whose role is not yet settled gathers in buffer_. Hosts go
 * through parse_host, and the Url methods only read the finished fields.
 */
#include "base/url.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"
#include "base/url_host.hpp"

namespace korvaset::base {
namespace {

// ---- Percent-encode sets: a bit per ASCII byte; every non-ASCII byte is always encoded. -----

struct EncodeSet {
  // Byte c is bit c & 63 of word c >> 6: '#' (0x23 = 35) is bit 35 of word 0, 'a' (0x61 = 97) is
  // bit 33 of word 1.
  std::array<std::uint64_t, 2> bits{};
  bool non_ascii = true;
  constexpr bool contains(unsigned char c) const {
    return c >= 0x80 ? non_ascii : ((bits[c >> 6] >> (c & 63)) & 1) != 0;
  }
  // Returns a wider copy, so that the sets below build on one another at compile time. chars must
  // be ASCII, since a byte from 0x80 up would index past the two words.
  constexpr EncodeSet with(std::string_view chars) const {
    EncodeSet s = *this;
    for (char ch : chars) {
      const auto c = static_cast<unsigned char>(ch);
      s.bits[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
    return s;
  }
};

constexpr EncodeSet make_c0_set() {
  EncodeSet s;
  for (unsigned c = 0; c <= 0x1F; ++c) s.bits[0] |= std::uint64_t{1} << c;
  s.bits[1] |= std::uint64_t{1} << (0x7F - 64);
  return s;
}

constexpr EncodeSet kNoEncoding{{0, 0}, false};  // only for bytes kept raw until host parsing
// No set contains '%', so an escape already in the input passes through unchanged and "%20" does
// not turn into "%2520".
constexpr EncodeSet kC0Set = make_c0_set();
constexpr EncodeSet kFragmentSet = kC0Set.with(" \"<>`");
constexpr EncodeSet kQuerySet = kC0Set.with(" \"#<>");
constexpr EncodeSet kSpecialQuerySet = kQuerySet.with("'");
constexpr EncodeSet kPathSet = kQuerySet.with("?^`{}");
constexpr EncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]|");

void append_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set.contains(c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// ---- Small predicates -------------------------------------------------------------------------

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
}

// Only a is lowered, so b has to be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != b[i]) return false;
  return true;
}

bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Special schemes with their default ports (0 = file, which has none).
std::optional<int> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return 0;
  return std::nullopt;
}

bool scheme_is_special(std::string_view scheme) {
  return special_default_port(scheme).has_value();
}

// ---- The state machine --------------------------------------------------------------------

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

constexpr int kEof = -1;

// Good for one parse: run() moves url_ out and nothing resets the state. The input bytes and the
// base are only referenced, so both must outlive the parser.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  Result<Url> run() {
    for (;;) {
      const int c = at(p_);
      if (auto r = step(c); !r) return std::unexpected(std::move(r.error()));
      // Tested after the step so that the end of input gets a step of its own. A state that moves
      // the pointer back at the end keeps the loop alive, and its successor then sees kEof too.
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
      ++p_;
    }
    return std::move(url_);
  }

 private:
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size())
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
               : kEof;
  }
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < in_.size() ? in_.substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    const auto here = static_cast<std::size_t>(p_);
    return here < in_.size() ? in_.substr(here) : std::string_view();
  }
  bool special() const { return special_; }
  // special_ is cached here, so url_.scheme must not be assigned anywhere else in the parser.
  void set_scheme(std::string s) {
    url_.scheme = std::move(s);
    special_ = scheme_is_special(url_.scheme);
  }
  // Drops the last segment for ".." and for relative references, but a file path that consists of
  // just a drive letter stays: ".." after "C:" leaves "C:".
  void shorten_path() {
    auto& path = url_.path;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  Result<void> step(int c);

  // Consumes bytes from the pointer up to (not including) the first one `stop` accepts, or to
  // the end, appending them to `out` percent-encoded with `set`. Leaves the pointer on the last
  // byte consumed, so the main loop goes on with the stop byte. Per-byte stepping through the
  // state machine would give the same result, only slower.
  template <class Stop>
  void consume_run(std::string& out, const EncodeSet& set, Stop stop) {
    // The pointer must be on a real byte, not at the end, because in_[i] is read before any bound
    // check. That byte skips the stop test, which guarantees progress.
    auto i = static_cast<std::size_t>(p_);
    const std::size_t n = in_.size();
    append_encoded(out, static_cast<unsigned char>(in_[i]), set);  // the current byte, always
    ++i;
    while (i < n) {
      std::size_t j = i;
      while (j < n && !stop(in_[j]) && !set.contains(static_cast<unsigned char>(in_[j]))) ++j;
      out.append(in_.data() + i, j - i);
      i = j;
      if (i >= n || stop(in_[i])) break;
      append_encoded(out, static_cast<unsigned char>(in_[i]), set);
      ++i;
    }
    p_ = static_cast<std::ptrdiff_t>(i) - 1;
  }

  std::string_view in_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Signed because a step may move it to -1, from which the main loop's increment returns to the
  // first byte.
  std::ptrdiff_t p_ = 0;
  // Holds the token being read: scheme, credentials, host, port or path segment. The next token
  // must start with it empty, so states clear it when they finish one, except FileHost with a
  // drive letter.
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Stays set across several '@' signs, so that only the first ':' of the credentials separates
  // username and password.
  bool password_token_seen_ = false;
};

// Returning with the pointer unchanged consumes c; decrementing it first makes the next state look
// at c again, and incrementing it skips a byte already inspected through remaining().
Result<void> Parser::step(int c) {
  switch (state_) {
    case State::SchemeStart:
      if (is_alpha(c)) {
        buffer_.push_back(to_lower(static_cast<char>(c)));
        state_ = State::Scheme;
      } else {
        state_ = State::NoScheme;
        --p_;
      }
      return {};

    case State::Scheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(to_lower(static_cast<char>(c)));
      } else if (c == ':') {
        set_scheme(std::move(buffer_));
        buffer_.clear();
        if (url_.scheme == "file") {
          state_ = State::File;
        } else if (special() && base_ && base_->scheme == url_.scheme) {
          state_ = State::SpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (!remaining().empty() && remaining()[0] == '/') {
          state_ = State::PathOrAuthority;
          ++p_;
        } else {
          url_.opaque_path = true;
          url_.path.emplace_back();
          state_ = State::OpaquePath;
        }
      } else {
        // Not a scheme after all: start over and read the input as relative.
        buffer_.clear();
        state_ = State::NoScheme;
        // The main loop's increment turns this into 0, so "img/a.png" is read again from its first
        // byte, with the lowered copy in buffer_ thrown away.
        p_ = -1;
      }
      return {};

    case State::NoScheme:
      // An opaque base has no segments to resolve against, so it accepts nothing but a fragment:
      // "#f" works on "mailto:a", "b" fails.
      if (!base_ || (base_->opaque_path && c != '#')) return fail("url: relative without base");
      if (base_->opaque_path && c == '#') {
        set_scheme(base_->scheme);
        url_.path = base_->path;
        url_.opaque_path = true;
        url_.query = base_->query;
        url_.fragment.emplace();
        state_ = State::Fragment;
      } else if (base_->scheme != "file") {
        state_ = State::Relative;
        --p_;
      } else {
        state_ = State::File;
        --p_;
      }
      return {};

    case State::SpecialRelativeOrAuthority:
      if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::Relative;
        --p_;
      }
      return {};

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::Relative:
      set_scheme(base_->scheme);
      if (c == '/' || (special() && c == '\\')) {
        state_ = State::RelativeSlash;
      } else {
        copy_authority_from_base();
        // Base path and query are taken first and then trimmed by case: empty input keeps both,
        // "?x" replaces the query, and "b" drops the query and the last segment. The base's
        // fragment is not carried over.
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
          url_.query.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          url_.query.reset();
          shorten_path();
          state_ = State::Path;
          --p_;
        }
      }
      return {};

    case State::RelativeSlash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::Authority;
      } else {
        copy_authority_from_base();
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
        ++p_;
      } else {
        --p_;
      }
      return {};

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --p_;
      }
      return {};

    case State::Authority:
      if (c == '@') {
        // Reaching another '@' means the earlier one belonged to the credentials, so it is put
        // back in escaped form: "a@b@h" gives the username "a%40b".
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char ch : buffer_) {
          if (ch == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          append_encoded(password_token_seen_ ? url_.password : url_.username,
                         static_cast<unsigned char>(ch), kUserinfoSet);
        }
        buffer_.clear();
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return fail("url: credentials without host");
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
      } else {
        const bool sp = special();
        // The bytes stay raw because the rewind above counts on buffer_ being as long as the input
        // it came from.
        consume_run(buffer_, kNoEncoding, [sp](char ch) {
          return ch == '@' || ch == '/' || ch == '?' || ch == '#' || (sp && ch == '\\');
        });
      }
      return {};

    case State::Host:
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return fail("url: port without host");
        auto host = parse_host(buffer_, special());
        if (!host) return std::unexpected(std::move(host.error()));
        url_.host = std::move(*host);
        buffer_.clear();
        state_ = State::Port;
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        --p_;
        if (special() && buffer_.empty()) return fail("url: missing host");
        auto host = parse_host(buffer_, special());
        if (!host) return std::unexpected(std::move(host.error()));
        url_.host = std::move(*host);
        buffer_.clear();
        state_ = State::PathStart;
      } else if (c == '[' || c == ']') {
        inside_brackets_ = c == '[';
        buffer_.push_back(static_cast<char>(c));
      } else {
        const bool sp = special(), bracketed = inside_brackets_;
        consume_run(buffer_, kNoEncoding, [sp, bracketed](char ch) {
          return (ch == ':' && !bracketed) || ch == '[' || ch == ']' || ch == '/' || ch == '?' ||
                 ch == '#' || (sp && ch == '\\');
        });
      }
      return {};

    case State::Port:
      if (is_digit(c)) {
        buffer_.push_back(static_cast<char>(c));
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (char d : buffer_) {
            // The limit is tested after each digit, so port never grows past 655359 and cannot
            // wrap. Leading zeros do not matter: "0080" is 80.
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            if (port > 65535) return fail("url: port out of range");
          }
          const auto def = special_default_port(url_.scheme);
          if (def && *def != 0 && static_cast<std::uint32_t>(*def) == port) {
            url_.port.reset();
          } else {
            url_.port = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::PathStart;
        --p_;
      } else {
        return fail("url: bad port");
      }
      return {};

    case State::File:
      // The input may have no scheme of its own and arrive here through NoScheme, with the scheme
      // still unset.
      set_scheme("file");
      url_.host.emplace();
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else if (base_ && base_->scheme == "file") {
        url_.host = base_->host;
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
          url_.query.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          url_.query.reset();
          if (!starts_with_windows_drive_letter(from_pointer())) {
            shorten_path();
          } else {
            url_.path.clear();
          }
          state_ = State::Path;
          --p_;
        }
      } else {
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
      } else {
        if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
              is_normalized_windows_drive_letter(base_->path[0])) {
            url_.path.push_back(base_->path[0]);
          }
        }
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p_;
        // buffer_ is not cleared in this branch: Path finds "C|" in it, sees the same delimiter
        // again and stores the segment as "C:".
        if (is_windows_drive_letter(buffer_)) {
          // "file://C:/x": the drive letter is the first path segment, not a host.
          state_ = State::Path;
        } else if (buffer_.empty()) {
          url_.host.emplace();
          state_ = State::PathStart;
        } else {
          auto host = parse_host(buffer_, true);
          if (!host) return std::unexpected(std::move(host.error()));
          if (*host == "localhost") host->clear();
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return {};

    case State::PathStart:
      if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --p_;
      } else if (c == '?') {
        url_.query.emplace();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment.emplace();
        state_ = State::Fragment;
      } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') --p_;
      }
      return {};

    case State::Path:
      if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
        const bool slash = c == '/' || (special() && c == '\\');
        if (is_double_dot(buffer_)) {
          shorten_path();
          // Without a slash after the dots, an empty last segment keeps the trailing "/":
          // "/a/b/.." becomes "/a/", as does "/a/b/../".
          if (!slash) url_.path.emplace_back();
        } else if (is_single_dot(buffer_)) {
          if (!slash) url_.path.emplace_back();
        } else {
          // Only the first segment of a file URL counts as a drive, where "C|" is normalized to
          // "C:". shorten_path() recognizes the ':' form alone.
          if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_))
            buffer_[1] = ':';
          url_.path.push_back(std::move(buffer_));
        }
        buffer_.clear();
        if (c == '?') {
          url_.query.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        }
      } else {
        const bool sp = special();
        consume_run(buffer_, kPathSet, [sp](char ch) {
          return ch == '/' || ch == '?' || ch == '#' || (sp && ch == '\\');
        });
      }
      return {};

    case State::OpaquePath:
      if (c == '?') {
        url_.query.emplace();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment.emplace();
        state_ = State::Fragment;
      } else if (c == ' ') {
        // A space right before the query or fragment would be lost if either were removed.
        const std::string_view rest = remaining();
        const bool before_qf = !rest.empty() && (rest[0] == '?' || rest[0] == '#');
        url_.path[0].append(before_qf ? "%20" : " ");
      } else if (c != kEof) {
        // Stopping at spaces too gives each one the look-ahead above: with two spaces, "a  ?q"
        // becomes "a %20" plus the query "q".
        consume_run(url_.path[0], kC0Set,
                    [](char ch) { return ch == '?' || ch == '#' || ch == ' '; });
      }
      return {};

    case State::Query:
      if (c == '#') {
        url_.fragment.emplace();
        state_ = State::Fragment;
      } else if (c != kEof) {
        consume_run(*url_.query, special() ? kSpecialQuerySet : kQuerySet,
                    [](char ch) { return ch == '#'; });
      }
      return {};

    case State::Fragment:
      if (c != kEof) consume_run(*url_.fragment, kFragmentSet, [](char) { return false; });
      return {};
  }
  return {};
}

bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}
bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

void append_path(const Url& url, std::string& out) {
  if (url.opaque_path) {
    if (!url.path.empty()) out += url.path[0];
    return;
  }
  for (const auto& segment : url.path) {
    out.push_back('/');
    out += segment;
  }
}

}  // namespace

bool Url::is_special() const {
  return scheme_is_special(scheme);
}

std::string Url::protocol() const {
  return scheme + ":";
}

std::string Url::hostname() const {
  return host.value_or(std::string());
}

std::string Url::pathname() const {
  std::string out;
  append_path(*this, out);
  return out;
}

std::string Url::search() const {
  // An empty query is still present in the record: href() writes its "?", and only this accessor
  // hides it. hash() works likewise.
  return query && !query->empty() ? "?" + *query : std::string();
}

std::string Url::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : std::string();
}

std::string Url::href() const {
  std::string out;
  std::size_t size = scheme.size() + 3 + username.size() + password.size() + 8 +
                     (host ? host->size() : 0) + (query ? query->size() + 1 : 0) +
                     (fragment ? fragment->size() + 1 : 0);
  for (const auto& s : path) size += s.size() + 1;
  out.reserve(size);
  out += scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  }
  // Without the "/." a path starting with an empty segment would read back as a host.
  if (!host && !opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  append_path(*this, out);
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    const auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme == "file") return "null";
  std::string out = scheme + "://" + hostname();
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

Result<Url> parse_url(std::string_view input, const Url* base) {
  // Work on valid UTF-8 without surrounding C0/space and without tabs and newlines; only
  // copy when the input actually needs one of those fixes.
  std::string owned;
  // owned backs input whenever a fix was needed, so it has to live until the parser has run.
  if (utf8::valid_prefix(input) != input.size()) {
    utf8::append_sanitized(input, owned);
    input = owned;
  }
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  bool has_tab_or_newline = false;
  for (char c : input) has_tab_or_newline = has_tab_or_newline || is_tab_or_newline(c);
  if (has_tab_or_newline) {
    std::string stripped;
    stripped.reserve(input.size());
    for (char c : input)
      if (!is_tab_or_newline(c)) stripped.push_back(c);
    // input may still view owned while stripped is being filled, so owned is replaced only after
    // the copy is done.
    owned = std::move(stripped);
    input = owned;
  }
  if (base && base->scheme.empty()) base = nullptr;  // a default-constructed Url is no base
  return Parser(input, base).run();
}

}  // namespace korvaset::base
