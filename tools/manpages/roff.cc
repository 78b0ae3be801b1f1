#include "tools/manpages/roff.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace fl::manpages {
namespace {

// The next code point of `s` from `i` (advanced past it); an invalid byte
// is taken as itself.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return b;
  }
  uint32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// Tabs expanded to the next multiple of eight columns.
std::string ExpandTabs(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c == '\t') {
      out.append(8 - out.size() % 8, ' ');
    } else {
      out += c;
    }
  }
  return out;
}

size_t Indent(std::string_view line) {
  return line.find_first_not_of(' ');
}

std::string_view TrimRight(std::string_view s) {
  const size_t end = s.find_last_not_of(" \t\r");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// The columns at which text follows a gap of two or more blanks in `line`,
// after the term that starts at `base`.
std::vector<size_t> GapColumns(std::string_view line, size_t base) {
  std::vector<size_t> out;
  for (size_t gap = line.find("  ", base); gap != std::string_view::npos;
       gap = line.find("  ", gap)) {
    const size_t text = line.find_first_not_of(' ', gap);
    if (text == std::string_view::npos) break;
    out.push_back(text);
    gap = text;
  }
  return out;
}

// An indented group as tagged paragraphs, when every line either opens an
// entry at the group's indentation, with its explanation starting at one
// column shared by all entries, or continues one further right.
bool AsList(const std::vector<std::string>& lines, std::string& out) {
  const size_t base = Indent(lines.front());
  std::vector<size_t> shared;  // candidate explanation columns
  bool first = true;
  for (const std::string& line : lines) {
    const size_t indent = Indent(line);
    if (indent < base || (indent > base && first)) return false;
    if (indent > base) continue;
    std::vector<size_t> columns = GapColumns(line, base);
    if (first) {
      shared = columns;
      first = false;
    } else {
      std::erase_if(shared, [&](size_t c) {
        return std::find(columns.begin(), columns.end(), c) == columns.end();
      });
    }
  }
  if (shared.empty()) return false;
  const size_t column = shared.front();
  for (const std::string& line : lines) {
    const std::string_view view(line);
    if (Indent(line) == base) {
      out += ".TP\n" + OptionTerm(TrimRight(view.substr(base, column - base))) + "\n" +
             Escape(view.substr(column)) + "\n";
    } else {
      out += Escape(view.substr(Indent(line))) + "\n";
    }
  }
  return true;
}

// An indented group line for line, shifted left by its common indentation.
void AsLiteral(const std::vector<std::string>& lines, std::string& out) {
  size_t base = std::string::npos;
  for (const std::string& line : lines) base = std::min(base, Indent(line));
  out += ".RS 4\n.nf\n";
  for (const std::string& line : lines) out += Escape(std::string_view(line).substr(base)) + "\n";
  out += ".fi\n.RE\n";
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  if (!text.empty() && text.front() == '.') out = "\\&";
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\[u%04X]", NextCodePoint(text, i));
      out += buf;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\t':
        out += ' ';
        break;
      // groff shows these four as typographic marks unless named; named,
      // they stay the ASCII characters that a shell expects.
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      case '^':
        out += "\\(ha";
        break;
      case '~':
        out += "\\(ti";
        break;
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : Escape(text)) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string OptionTerm(std::string_view term) {
  std::string out;
  size_t i = 0;
  while (i < term.size()) {
    size_t end = term.find(' ', i);
    if (end == std::string_view::npos) end = term.size();
    std::string_view word = term.substr(i, end - i);
    if (!word.empty() && word.front() == '-') {
      std::string_view tail;
      if (word.back() == ',') {
        tail = ",";
        word.remove_suffix(1);
      }
      out += "\\fB" + Escape(word) + "\\fR" + std::string(tail);
    } else {
      out += Escape(word);
    }
    if (end < term.size()) out += ' ';
    i = end + 1;
  }
  return out;
}

std::string Prose(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(ExpandTabs(TrimRight(text.substr(start, end - start))));
    start = end + 1;
  }

  std::string out;
  bool pending_break = false;  // a blank line since the last output
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].empty()) {
      pending_break = !out.empty();
      ++i;
      continue;
    }
    if (pending_break) {
      out += ".PP\n";
      pending_break = false;
    }
    if (lines[i].front() != ' ') {
      out += Escape(lines[i]) + "\n";
      ++i;
      continue;
    }
    std::vector<std::string> group;
    for (; i < lines.size() && !lines[i].empty() && lines[i].front() == ' '; ++i) {
      group.push_back(lines[i]);
    }
    if (AsList(group, out)) {
      pending_break = true;  // what follows is not part of the last entry
    } else {
      AsLiteral(group, out);
    }
  }
  return out;
}

}  // namespace fl::manpages
