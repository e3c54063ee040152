// The canonical writer (json.h: Canonical): Marshal(Unmarshal(text)) in
// one pass over the text, without a value tree.
//
// Values are written to the output as they are read. Each open object keeps
// a list of its members (the decoded key, and where the member's text
// starts and ends in the output); when it closes with its keys in strictly
// ascending byte order, as the encoder writes them, nothing moves; otherwise
// its members are written again in that order, the last of duplicate keys
// kept, as the decoder's map keeps them. Rewriting copies an object's text
// once per enclosing object that is rewritten too, so the writer reads at
// most kMaxDepth levels and leaves deeper texts to the tree path.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/json/json.h"
#include "service/util/json/lexer.h"
#include "service/util/json/reader.h"

namespace json {
namespace detail {
namespace {

// The deepest nesting the writer reads itself.
constexpr size_t kMaxDepth = 64;

// Byte order, as the decoder's map orders keys; inline, since keys are
// mostly a few bytes long.
bool Less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

class Writer : private Lexer {
 public:
  Writer(std::string_view text, std::string& out) : Lexer(text), out_(out) {
    // The decoded keys of the open objects never take more room than the
    // text, so views into keys_ stay valid.
    keys_.reserve(text.size());
  }

  bool Write();

 private:
  struct Member {
    std::string_view key;  // decoded: in the text itself, or in keys_
    size_t start;          // the member's text in out_: key, colon, value
    size_t end;
  };
  struct Frame {
    bool object;
    size_t start;        // out_ offset of the opening bracket
    size_t members;      // object: index of its first member in members_
    size_t keys;         // object: where its escaped keys start in keys_
    bool sorted = true;  // object: keys strictly ascending so far
  };

  // At an opening quote: reads a string and writes it as the encoder does
  // (as it stands when it holds nothing the encoder escapes).
  bool CopyString(std::string_view& s);
  bool Scalar();
  bool OpenMember(Frame& frame);
  void CloseObject();

  std::string& out_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;
  std::string keys_;  // the decoded keys with escapes of the open objects' members
  std::string scratch_;
  std::vector<size_t> order_;
};

bool Writer::Write() {
  SkipSpace();
  for (;;) {
    // A value is due at p_.
    if (p_ == end_) return false;
    if (*p_ == '{' || *p_ == '[') {
      if (frames_.size() >= kMaxDepth) return false;
      const bool object = *p_ == '{';
      frames_.push_back({object, out_.size(), members_.size(), keys_.size()});
      out_ += *p_++;
      SkipSpace();
      if (p_ == end_) return false;
      if (object && *p_ == '"') {
        if (!OpenMember(frames_.back())) return false;
        continue;
      }
      if (*p_ != (object ? '}' : ']')) {
        if (object) return false;
        continue;
      }
      // An empty container: its closing bracket is read below.
    } else if (!Scalar()) {
      return false;
    }
    // After a value: close what ends here, up to the next value.
    for (;;) {
      SkipSpace();
      if (frames_.empty()) return p_ == end_;
      if (p_ == end_) return false;
      const char c = *p_++;
      Frame& top = frames_.back();
      if (top.object && members_.size() > top.members) members_.back().end = out_.size();
      if (c == ',') {
        out_ += ',';
        SkipSpace();
        if (top.object && !OpenMember(top)) return false;
        break;
      }
      if (c != (top.object ? '}' : ']')) return false;
      if (top.object) {
        CloseObject();
      } else {
        out_ += ']';
        frames_.pop_back();
      }
    }
  }
}

bool Writer::CopyString(std::string_view& s) {
  const char* open = p_;
  bool escaped = false;
  attention_ = false;
  if (!String<true>(s, escaped)) return false;
  if (!escaped && !attention_) {
    out_.append(open, p_);
  } else {
    AppendQuoted(out_, s);
  }
  return true;
}

bool Writer::Scalar() {
  switch (*p_) {
    case '"': {
      std::string_view s;
      return CopyString(s);
    }
    case 't': return Word("true") && (out_ += "true", true);
    case 'f': return Word("false") && (out_ += "false", true);
    case 'n': return Word("null") && (out_ += "null", true);
    default: break;
  }
  Number n;
  if (!ScanNumber(n)) return false;
  switch (n.kind) {
    case Number::kUnsigned: out_.append(n.text); return true;
    // "-0" reads as the integer 0.
    case Number::kSigned: n.i == 0 ? out_ += '0' : out_.append(n.text); return true;
    case Number::kDouble: return AppendFloat(out_, n.d);
  }
  return false;
}

// At a member's key: reads it and the colon, writes the key and the colon.
bool Writer::OpenMember(Frame& frame) {
  if (p_ == end_ || *p_ != '"') return false;
  const size_t start = out_.size();
  std::string_view key;
  const char* text = p_;
  if (!CopyString(key)) return false;
  if (key.data() != text + 1) {
    // Unescaped in buffer_, which the next string reuses.
    const size_t at = keys_.size();
    keys_.append(key);
    key = std::string_view(keys_).substr(at);
  }
  // The encoder writes these one-member objects as scalars: the tree path
  // decides whether this is one.
  if (key == "$oid" || key == "$date") return false;
  if (members_.size() > frame.members && !Less(members_.back().key, key)) frame.sorted = false;
  members_.push_back({key, start, 0});
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  out_ += ':';
  SkipSpace();
  return true;
}

void Writer::CloseObject() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  if (!frame.sorted) {
    // By key, the later of equal keys first, so that the first of each run
    // of equal keys is the one kept.
    order_.clear();
    for (size_t i = frame.members; i < members_.size(); ++i) order_.push_back(i);
    std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
      const std::string_view ka = members_[a].key, kb = members_[b].key;
      return Less(ka, kb) || (ka == kb && a > b);
    });
    scratch_.assign(1, '{');
    for (size_t k = 0; k < order_.size(); ++k) {
      const Member& m = members_[order_[k]];
      if (k > 0 && m.key == members_[order_[k - 1]].key) continue;
      if (scratch_.size() > 1) scratch_ += ',';
      scratch_.append(out_, m.start, m.end - m.start);
    }
    out_.resize(frame.start);
    out_ += scratch_;
  }
  out_ += '}';
  members_.resize(frame.members);
  keys_.resize(frame.keys);
}

}  // namespace

bool WriteCanonical(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  Writer writer(text, out);
  return writer.Write();
}

}  // namespace detail

Result<std::string> Canonical(std::string_view text, Excerpt excerpt) {
  std::string out;
  if (detail::WriteCanonical(text, out)) return out;
  auto v = Unmarshal(text, excerpt);
  if (!v) return std::unexpected(v.error());
  return Marshal(*v);
}

}  // namespace json
