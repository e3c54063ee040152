// The plain text of an HTML body (message.h, TextFromHtml): one pass over
// the HTML, tags read but never nested into a tree, so any input ends in
// time linear in its size.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "service/util/formatx/ascii.h"
#include "service/util/mail/message.h"

namespace mail {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool In(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// Elements that stand on lines of their own.
bool IsBlock(std::string_view tag) {
  return In(tag, {"address",  "article",    "aside",   "blockquote", "center", "dd",     "div",   "dl",   "dt",
                  "fieldset", "figcaption", "figure",  "footer",     "form",   "header", "hr",    "main", "nav",
                  "ol",       "pre",        "section", "table",      "tbody",  "thead",  "tfoot", "ul"});
}
// Blocks with a blank line around them.
bool IsParagraph(std::string_view tag) { return In(tag, {"p", "h1", "h2", "h3", "h4", "h5", "h6"}); }
// Elements whose text a reader never sees.
bool IsHidden(std::string_view tag) { return In(tag, {"head", "script", "style", "template", "title"}); }

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

constexpr std::array<std::pair<std::string_view, uint32_t>, 30> kEntities = {{
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},     {"nbsp", 0xa0},
    {"copy", 0xa9},    {"reg", 0xae},     {"deg", 0xb0},     {"plusmn", 0xb1},  {"micro", 0xb5},    {"middot", 0xb7},
    {"times", 0xd7},   {"divide", 0xf7},  {"laquo", 0xab},   {"raquo", 0xbb},   {"ndash", 0x2013},  {"mdash", 0x2014},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201c}, {"rdquo", 0x201d}, {"hellip", 0x2026}, {"trade", 0x2122},
    {"euro", 0x20ac},  {"yen", 0xa5},     {"pound", 0xa3},   {"cent", 0xa2},    {"sect", 0xa7},     {"para", 0xb6},
}};

// Decodes the character reference at s[i] ("&amp;", "&#8451;", "&#x2103;")
// into `out`; the bytes it took, or 0 when it is none (the "&" stays).
size_t DecodeEntity(std::string_view s, size_t i, std::string& out) {
  const size_t end = s.find(';', i);
  if (end == std::string_view::npos || end - i > 32) return 0;
  std::string_view name = s.substr(i + 1, end - i - 1);
  if (name.starts_with('#')) {
    uint32_t cp = 0;
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    std::string_view digits = name.substr(hex ? 2 : 1);
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 0;
    AppendUtf8(out, cp);
    return end - i + 1;
  }
  for (const auto& [n, cp] : kEntities) {
    if (n == name) {
      AppendUtf8(out, cp);
      return end - i + 1;
    }
  }
  return 0;
}

std::string DecodeEntities(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      if (size_t n = DecodeEntity(s, i, out); n > 0) {
        i += n - 1;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// One tag as read: its name in lower case, whether it closes, and the
// attributes the text uses.
struct Tag {
  std::string name;
  bool closing = false;
  std::string href;
  std::string alt;
};

// Reads the tag whose "<" is at s[i]; `*end` is the index after its ">"
// (s.size() when there is none: the rest is no text).
Tag ReadTag(std::string_view s, size_t i, size_t* end) {
  Tag tag;
  size_t p = i + 1;
  if (p < s.size() && s[p] == '/') {
    tag.closing = true;
    ++p;
  }
  const size_t name_start = p;
  while (p < s.size() && (std::isalnum(static_cast<unsigned char>(s[p])) || s[p] == '-')) ++p;
  tag.name = formatx::AsciiLower(s.substr(name_start, p - name_start));
  // Attributes: name, optionally "=" and a value, quoted or not.
  while (p < s.size() && s[p] != '>') {
    if (IsSpace(s[p]) || s[p] == '/') {
      ++p;
      continue;
    }
    const size_t attr_start = p;
    while (p < s.size() && !IsSpace(s[p]) && s[p] != '=' && s[p] != '>') ++p;
    const std::string attr = formatx::AsciiLower(s.substr(attr_start, p - attr_start));
    while (p < s.size() && IsSpace(s[p])) ++p;
    if (p >= s.size() || s[p] != '=') continue;
    ++p;
    while (p < s.size() && IsSpace(s[p])) ++p;
    std::string_view value;
    if (p < s.size() && (s[p] == '"' || s[p] == '\'')) {
      const size_t close = s.find(s[p], p + 1);
      const size_t stop = close == std::string_view::npos ? s.size() : close;
      value = s.substr(p + 1, stop - p - 1);
      p = stop == s.size() ? stop : stop + 1;
    } else {
      const size_t value_start = p;
      while (p < s.size() && !IsSpace(s[p]) && s[p] != '>') ++p;
      value = s.substr(value_start, p - value_start);
    }
    if (attr == "href") tag.href = DecodeEntities(value);
    if (attr == "alt") tag.alt = DecodeEntities(value);
  }
  *end = p < s.size() ? p + 1 : s.size();
  return tag;
}

// Index after the end tag of `name` from `from` on (letter case ignored);
// s.size() when it never comes.
size_t SkipElement(std::string_view s, size_t from, std::string_view name) {
  for (size_t p = s.find("</", from); p != std::string_view::npos; p = s.find("</", p + 2)) {
    if (p + 2 + name.size() <= s.size() && formatx::AsciiLower(s.substr(p + 2, name.size())) == name) {
      const size_t close = s.find('>', p);
      return close == std::string_view::npos ? s.size() : close + 1;
    }
  }
  return s.size();
}

// The text being written: white space collapsed, line breaks asked for by
// blocks merged, nothing at the start or the end.
class TextOut {
 public:
  // A character of the text; white space outside <pre> collapses.
  void Char(char c, bool pre) {
    if (!pre && IsSpace(c)) {
      space_ = true;
      return;
    }
    if (pre && c == '\n') {
      Flush();
      out_.push_back('\n');
      space_ = false;
      return;
    }
    Flush();
    out_.push_back(c);
  }
  void Text(std::string_view text) {
    for (char c : text) Char(c, false);
  }
  // A line break here, merged with others asked for (`lines` 2: a blank
  // line).
  void Break(int lines) { breaks_ = std::max(breaks_, lines); }
  // A line break that <br> makes: one for each.
  void LineBreak() {
    Flush();
    out_.push_back('\n');
    space_ = false;
  }
  // Text that goes right here, as it is (a list item's mark, a cell's tab).
  void Raw(std::string_view text) {
    Flush();
    out_.append(text);
    space_ = false;
  }
  size_t size() const { return out_.size(); }
  std::string_view Since(size_t at) const { return std::string_view(out_).substr(std::min(at, out_.size())); }
  std::string Take() {
    while (!out_.empty() && IsSpace(out_.back())) out_.pop_back();
    return std::move(out_);
  }

 private:
  void Flush() {
    if (out_.empty()) {
      breaks_ = 0;
      space_ = false;
      return;
    }
    if (breaks_ > 0) {
      while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
      int have = 0;
      for (size_t i = out_.size(); i > 0 && out_[i - 1] == '\n' && have < 2; --i) ++have;
      for (int k = have; k < breaks_; ++k) out_.push_back('\n');
    } else if (space_ && out_.back() != '\n') {
      out_.push_back(' ');
    }
    breaks_ = 0;
    space_ = false;
  }

  std::string out_;
  int breaks_ = 0;
  bool space_ = false;
};

}  // namespace

std::string TextFromHtml(std::string_view html) {
  TextOut out;
  int pre = 0;
  size_t cells = 0;  // cells of the current table row so far
  struct Link {
    std::string href;
    size_t at;
  };
  std::vector<Link> links;
  for (size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '&') {
      std::string decoded;
      if (size_t n = DecodeEntity(html, i, decoded); n > 0) {
        // A no-break space is a space that does not collapse.
        if (decoded == "\u00a0") {
          out.Raw(" ");
        } else {
          out.Text(decoded);
        }
        i += n;
        continue;
      }
      out.Char(c, pre > 0);
      ++i;
      continue;
    }
    if (c != '<') {
      out.Char(c, pre > 0);
      ++i;
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      const size_t close = html.find("-->", i + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?')) {
      const size_t close = html.find('>', i);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (i + 1 >= html.size() || !(std::isalpha(static_cast<unsigned char>(html[i + 1])) || html[i + 1] == '/')) {
      out.Char(c, pre > 0);  // a "<" that starts no tag
      ++i;
      continue;
    }
    size_t end = 0;
    Tag tag = ReadTag(html, i, &end);
    i = end;
    const std::string& name = tag.name;
    if (!tag.closing && IsHidden(name)) {
      i = SkipElement(html, i, name);
      continue;
    }
    if (name == "br") {
      out.LineBreak();
    } else if (IsParagraph(name)) {
      out.Break(2);
    } else if (name == "pre") {
      out.Break(1);
      pre = std::max(0, pre + (tag.closing ? -1 : 1));
    } else if (IsBlock(name)) {
      out.Break(1);
    } else if (name == "li") {
      out.Break(1);
      if (!tag.closing) out.Raw("- ");
    } else if (name == "tr") {
      out.Break(1);
      cells = 0;
    } else if ((name == "td" || name == "th") && !tag.closing) {
      if (cells++ > 0) out.Raw("\t");
    } else if (name == "img" && !tag.alt.empty()) {
      out.Raw("[");
      out.Text(tag.alt);
      out.Raw("]");
    } else if (name == "a" && !tag.closing) {
      links.push_back({std::move(tag.href), out.size()});
    } else if (name == "a" && !links.empty()) {
      Link link = std::move(links.back());
      links.pop_back();
      std::string_view text = out.Since(link.at);
      std::string_view target = link.href;
      if (target.starts_with("mailto:")) target.remove_prefix(7);
      if (!target.empty() && !link.href.starts_with('#') && text != target) {
        out.Raw(" <");
        out.Raw(link.href);
        out.Raw(">");
      }
    }
  }
  return out.Take();
}

}  // namespace mail
