/*
 * Turns a byte stream cut at arbitrary points into whole replies. Feed appends to one buffer; Next
 * walks it from pos_, returns nullopt when bytes run out and picks up there on the next call.
 * Between calls, open_ holds the arrays still waiting for elements, bulk_ the string being filled,
 * and bytes_ and elements_ the totals charged against the limits. One Feed may bring several
 * replies, so Next has to be called until it gives nullopt.
 */
#include "service/init/redisdb/reader.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace redisdb {
namespace {

// Consumed bytes are dropped from the buffer's front once this many have
// gathered; a buffer grown larger than kKeepCapacity (by a long line) is
// given back once empty.
constexpr size_t kCompactAt = 64 * 1024;
constexpr size_t kKeepCapacity = 1 << 20;

// The whole text must be a number that fits int64_t: "12x", "+5" and an overflowing value all
// fail.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string Size(uint64_t bytes) {
  if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

errors::Error Malformed(std::string_view what) {
  return errors::Error(fmt::format("redis: protocol error ({})", what));
}

}  // namespace

void ReplyReader::Feed(std::string_view bytes) {
  Compact();
  buf_.append(bytes);
}

void ReplyReader::Compact() {
  if (pos_ == 0) return;
  if (pos_ == buf_.size()) {
    if (buf_.capacity() > kKeepCapacity) {
      std::string().swap(buf_);
    } else {
      buf_.clear();
    }
    pos_ = scan_ = 0;
  } else if (pos_ >= kCompactAt) {
    buf_.erase(0, pos_);
    // scan_ can lag behind pos_, because reading a bulk string advances pos_ alone. With pos_ at
    // 70000, a scan_ of 70010 becomes 10.
    scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
    pos_ = 0;
  }
}

errors::Error ReplyReader::Refuse(std::string_view what) const {
  return errors::Error(fmt::format("redis: reply larger than {} refused ({})", Size(limits_.max_bytes), what));
}

errors::Result<std::optional<std::string_view>> ReplyReader::Line() {
  const uint64_t room = limits_.max_bytes - bytes_;
  size_t end = buf_.find("\r\n", std::max(scan_, pos_));
  if (end == std::string::npos) {
    if (buf_.size() - pos_ > room) return std::unexpected(Refuse("a line longer than the rest of the limit"));
    // The CR may be the last byte so far: look at it again next time.
    scan_ = buf_.size() > pos_ ? buf_.size() - 1 : pos_;
    return std::nullopt;
  }
  // The CRLF is charged too, so ":5" costs 4 bytes. Checking before adding keeps bytes_ within
  // max_bytes, so the subtraction for room cannot wrap.
  if (end - pos_ + 2 > room) return std::unexpected(Refuse("a line longer than the rest of the limit"));
  bytes_ += end - pos_ + 2;
  std::string_view line(buf_.data() + pos_, end - pos_);
  pos_ = end + 2;
  scan_ = pos_;
  return line;
}

Reply* ReplyReader::NewValue() {
  if (open_.empty()) {
    root_ = Reply{};
    return &root_;
  }
  return &open_.back().array->elements.emplace_back();
}

// A finished array is itself an element of its parent, so one value can close several levels: in
// [1, [2]] the 2 brings the inner count to 0, then the outer one from 1 to 0.
bool ReplyReader::ValueDone() {
  while (!open_.empty()) {
    if (--open_.back().left > 0) return false;
    open_.pop_back();
  }
  return true;
}

errors::Result<std::optional<Reply>> ReplyReader::Next() {
  auto done = [this]() -> errors::Result<std::optional<Reply>> {
    // pos_ is left alone, so a reply already buffered behind this one is read by the next call.
    std::optional<Reply> out(std::move(root_));
    root_ = Reply{};
    begun_ = false;
    bytes_ = 0;
    elements_ = 0;
    return out;
  };
  for (;;) {
    if (bulk_ != nullptr) {
      // 1. The rest of a bulk string, straight into its reply.
      uint64_t take = std::min<uint64_t>(buf_.size() - pos_, bulk_left_);
      bulk_->append(buf_, pos_, take);
      pos_ += take;
      bulk_left_ -= take;
      // Both CRLF bytes must be present before they are compared; if one is missing, the next call
      // takes 0 bytes and looks again.
      if (bulk_left_ > 0 || buf_.size() - pos_ < 2) return std::nullopt;
      if (buf_.compare(pos_, 2, "\r\n") != 0) return std::unexpected(Malformed("a bulk string not ended by CRLF"));
      pos_ += 2;
      bulk_ = nullptr;
      if (ValueDone()) return done();
      continue;
    }

    // 2. The next header or simple value.
    auto line = Line();
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::nullopt;
    std::string_view l = **line;
    if (l.empty()) return std::unexpected(Malformed("an empty line"));
    begun_ = true;
    std::string_view body = l.substr(1);
    int64_t n = 0;
    Reply* v = NewValue();
    switch (l[0]) {
      case '+':
        v->type = Reply::Type::kStatus;
        v->str.assign(body);
        break;
      case '-':
        v->type = Reply::Type::kError;
        v->str.assign(body);
        break;
      case ':':
        if (!ParseInt(body, &n)) return std::unexpected(Malformed("a malformed integer"));
        v->type = Reply::Type::kInteger;
        v->integer = n;
        break;
      case '$':
        if (!ParseInt(body, &n) || n < -1) return std::unexpected(Malformed("a malformed bulk length"));
        if (n == -1) break;  // nil
        // With the default limit, a lone string of 67108851 bytes is the longest accepted: its
        // header costs 11 bytes and its CRLF 2, which makes exactly 64 MiB.
        if (static_cast<uint64_t>(n) + 2 > limits_.max_bytes - bytes_) {
          return std::unexpected(Refuse(fmt::format("a bulk string of {} bytes", n)));
        }
        bytes_ += static_cast<uint64_t>(n) + 2;
        v->type = Reply::Type::kString;
        v->str.reserve(static_cast<size_t>(n));
        bulk_ = &v->str;
        bulk_left_ = static_cast<uint64_t>(n);
        continue;
      case '*':
        if (!ParseInt(body, &n) || n < -1) return std::unexpected(Malformed("a malformed array length"));
        if (n == -1) break;  // nil
        if (static_cast<uint64_t>(n) > limits_.max_elements - elements_) {
          return errors::Failf("redis: reply of more than {} elements refused (an array of {})", limits_.max_elements,
                               n);
        }
        elements_ += static_cast<uint64_t>(n);
        v->type = Reply::Type::kArray;
        // An empty array gets no frame, since no element would come to count it down.
        if (n == 0) break;
        if (open_.size() >= limits_.max_depth) {
          return errors::Failf("redis: reply nested more than {} deep refused", limits_.max_depth);
        }
        // Room for what has been declared, but not more than a little ahead
        // of what has arrived.
        v->elements.reserve(static_cast<size_t>(std::min<int64_t>(n, 1024)));
        // v may sit in its parent's vector, yet the pointer holds: the parent gains no element,
        // and so cannot reallocate, until this frame is popped.
        open_.push_back({v, n});
        continue;
      default:
        return errors::Failf("redis: protocol error (unexpected type byte 0x{:02x})", static_cast<unsigned char>(l[0]));
    }
    if (ValueDone()) return done();
  }
}

}  // namespace redisdb
