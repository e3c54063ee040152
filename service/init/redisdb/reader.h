// The reader of Redis replies (the RESP2 protocol), fed with the bytes of one
// connection as they arrive.
//
// A reply is refused as soon as what it declares passes a bound, before its
// bytes are read or anything is allocated for them: a bulk string's length
// and an array's element count are checked when their header is read. The
// bounds hold for one reply as a whole:
//
// | Bound                | Value    | Why                                         |
// |----------------------|----------|---------------------------------------------|
// | bytes of a reply     | 64 MiB   | the limit platform answers have; every byte |
// |                      |          | of the reply counts, headers included       |
// | elements of a reply  | 1,000,000| array elements, nested arrays counted       |
// |                      |          | together (ten million one-byte integers are |
// |                      |          | only 40 MB of protocol but far more memory) |
// | nesting of arrays    | 16       | a reply is freed recursively; ours nest 4   |
//
// After a refusal or a malformed reply the stream cannot be followed any
// more: the connection must be closed, never reused. No error text quotes
// the reply's bytes (a stored record may hold a password).
//
// A bulk string is copied once, from the read buffer into its reply, as its
// bytes arrive: a large value costs its own size and one read buffer.
//
// Owned by one connection; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
#include "service/init/redisdb/redisdb.h"

namespace redisdb {

struct ReplyLimits {
  uint64_t max_bytes = uint64_t{64} << 20;
  uint64_t max_elements = 1'000'000;
  size_t max_depth = 16;
};

class ReplyReader {
 public:
  explicit ReplyReader(ReplyLimits limits = {}) : limits_(limits) {}

  // Adds bytes read from the connection.
  void Feed(std::string_view bytes);

  // The next whole reply; nullopt when more bytes are needed; an error when
  // the reply is refused or malformed.
  errors::Result<std::optional<Reply>> Next();

  // True when no byte of a further reply has been fed.
  bool Idle() const { return pos_ == buf_.size() && !begun_; }

 private:
  // The next line without its CRLF, consumed; nullopt when it has not
  // arrived whole. Fails when it cannot fit in what is left of the reply.
  errors::Result<std::optional<std::string_view>> Line();
  // Where the next value of the reply goes.
  Reply* NewValue();
  // Ends the value just read; true when that completed the whole reply.
  bool ValueDone();
  errors::Error Refuse(std::string_view what) const;
  void Compact();

  const ReplyLimits limits_;
  std::string buf_;
  size_t pos_ = 0;   // first byte not consumed
  size_t scan_ = 0;  // where the search for the current line's CRLF goes on

  // The reply being read.
  struct Frame {
    Reply* array;
    int64_t left;  // elements still to come
  };
  bool begun_ = false;
  Reply root_;
  std::vector<Frame> open_;      // arrays not yet complete, outermost first
  std::string* bulk_ = nullptr;  // the bulk string being filled
  uint64_t bulk_left_ = 0;       // its bytes still to come, CRLF excluded
  uint64_t bytes_ = 0;           // bytes of the reply so far
  uint64_t elements_ = 0;        // array elements declared so far
};

}  // namespace redisdb
