/*
 * Parses and stores typed command options. A FlagSet keeps options keyed by long name in a sorted
 * map. Add seeds each one with its type's zero value, then converts the declared default with the
 * same Convert used for command-line text and records the printed default. Parse walks the words,
 * sends option words to the long or short parser, and collects the rest as positional arguments.
 * The parsers share an index, so an option can consume the next word as its value, and Set marks
 * an option as changed once its value is accepted. Usages formats aligned help lines from the
 * stored state.
 */
#include "cmdline/flags.h"

#include <algorithm>

#include "base/text.h"
#include "cmdline/values.h"

namespace fl::cmdline {
namespace {

// The zero value and its printed form for a type.
FlagValue ZeroValue(FlagType type) {
  switch (type) {
    case FlagType::kString:
      return std::string();
    case FlagType::kInt:
      return int64_t{0};
    case FlagType::kBool:
      return false;
    case FlagType::kDuration:
      return std::chrono::nanoseconds(0);
    case FlagType::kStringList:
      return std::vector<std::string>();
  }
  // Reached only for a value outside the enum.
  return std::string();
}

// Produces default_text; IsZeroDefault compares against these printed forms.
std::string PrintValue(const FlagValue& v) {
  struct Printer {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const std::vector<std::string>& list) const {
      // A list prints as "[a,b]".
      std::string out = "[";
      for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
      return out + "]";
    }
  };
  return std::visit(Printer{}, v);
}

// True when the printed default equals the type's zero form, in which case Usages leaves out
// "(default ...)".
bool IsZeroDefault(const FlagState& f) {
  switch (f.def.type) {
    case FlagType::kString:
      return f.default_text.empty();
    case FlagType::kInt:
      return f.default_text == "0";
    case FlagType::kBool:
      return f.default_text == "false";
    case FlagType::kDuration:
      return f.default_text == "0s";
    case FlagType::kStringList:
      return f.default_text == "[]";
  }
  return true;
}

// Converts a text to a value of the option's type; the error is the
// parser's own message.
Status Convert(FlagState& f, std::string_view text) {
  switch (f.def.type) {
    case FlagType::kString:
      f.value = std::string(text);
      return Status::Ok();
    case FlagType::kInt: {
      auto v = ParseInt(text);
      if (!v) return v.error();
      f.value = *v;
      return Status::Ok();
    }
    case FlagType::kBool: {
      auto v = ParseBool(text);
      if (!v) return v.error();
      f.value = *v;
      return Status::Ok();
    }
    case FlagType::kDuration: {
      auto v = ParseDuration(text);
      if (!v) return v.error();
      f.value = *v;
      return Status::Ok();
    }
    // Add converts the default while changed is still false, and the first command-line value also
    // finds changed false, so it replaces the default; Set sets changed only afterwards. For
    // example, default "a,b" with "--tag x --tag y,z" gives [x, y, z].
    case FlagType::kStringList: {
      auto v = ParseCsvRecord(text);
      if (!v) return v.error();
      // The first occurrence replaces the default; later ones append.
      if (!f.changed) {
        f.value = std::move(*v);
      } else {
        auto& list = std::get<std::vector<std::string>>(f.value);
        list.insert(list.end(), v->begin(), v->end());
      }
      return Status::Ok();
    }
  }
  return Status::Ok();
}

}  // namespace

namespace {

// Per type: the word in usage lines, and the name in accessor errors.
struct TypeNames {
  std::string_view usage;
  std::string_view accessor;
};

// Booleans have an empty usage word, so their usage line shows no type after the name.
TypeNames NamesOf(FlagType type) {
  switch (type) {
    case FlagType::kString:
      return {"string", "string"};
    case FlagType::kInt:
      return {"int", "int"};
    case FlagType::kBool:
      return {"", "bool"};
    case FlagType::kDuration:
      return {"duration", "duration"};
    case FlagType::kStringList:
      return {"strings", "stringSlice"};
  }
  return {};
}

}  // namespace

std::string_view TypeWord(FlagType type) {
  return NamesOf(type).usage;
}

std::string_view TypeName(FlagType type) {
  return NamesOf(type).accessor;
}

// The first option added under a name wins; a later one with the same name is dropped even when
// its type differs. If the default fails to convert, the option is not added and the conversion
// error is returned.
Status FlagSet::Add(const FlagSpec& def, const Command* owner, bool persistent) {
  if (flags_.contains(def.name)) return Status::Ok();
  FlagState f;
  f.def = def;
  f.owner = owner;
  f.persistent = persistent;
  f.value = ZeroValue(def.type);
  if (!def.default_value.empty()) {
    if (Status st = Convert(f, def.default_value); !st) return st;
  }
  f.default_text = PrintValue(f.value);
  flags_.emplace(def.name, std::move(f));
  return Status::Ok();
}

FlagState* FlagSet::Lookup(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

const FlagState* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

// Linear scan in name order; if two options share a letter, the one whose name sorts first is
// found.
const FlagState* FlagSet::LookupShort(char c) const {
  for (const auto& [name, f] : flags_) {
    if (f.def.shorthand == c) return &f;
  }
  return nullptr;
}

Error InvalidArgument(std::string_view text, std::string_view flag, Error why) {
  std::string message =
      "invalid argument " + Quote(text) + " for " + Quote(flag) + " flag: " + why.message();
  return Error::WithCause(std::move(message), std::move(why));
}

// On failure Convert has not assigned, so the value and the changed mark stay as they were; the
// error names the option as users write it.
Status FlagSet::Set(FlagState& flag, std::string_view text) {
  if (Status st = Convert(flag, text); !st) {
    std::string flag_name = flag.def.shorthand != 0
                                ? std::string("-") + flag.def.shorthand + ", --" + flag.def.name
                                : "--" + flag.def.name;
    return InvalidArgument(text, flag_name, st.error());
  }
  flag.changed = true;
  return Status::Ok();
}

// args_ is cleared first, so a set can be parsed again. A lone "-" or any word without a leading
// '-' is positional. The index has already moved past the option word, so the parsers can take the
// next word as a value by advancing it.
Status FlagSet::Parse(const std::vector<std::string>& words) {
  args_.clear();
  for (size_t i = 0; i < words.size();) {
    const std::string& w = words[i++];
    if (w.size() < 2 || w[0] != '-') {
      args_.push_back(w);
      continue;
    }
    if (w[1] == '-') {
      if (w.size() == 2) {  // "--" ends the options
        args_.insert(args_.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
        break;
      }
      if (Status st = ParseLong(w, words, i); !st) return st;
    } else {
      if (Status st = ParseShort(w, words, i); !st) return st;
    }
  }
  return Status::Ok();
}

// Rejects "---x" and "--=x". For "--port=80", name is "port=80", eq is 4, and the value starts at
// offset 2 + 4 + 1 = 7, giving "80".
Status FlagSet::ParseLong(std::string_view word, const std::vector<std::string>& words, size_t& i) {
  std::string_view name = word.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error("bad flag syntax: " + std::string(word));
  }
  const size_t eq = name.find('=');
  const bool has_value = eq != std::string_view::npos;
  if (has_value) name = name.substr(0, eq);
  FlagState* flag = Lookup(name);
  if (flag == nullptr) return Error("unknown flag: --" + std::string(name));
  std::string value;
  if (has_value) {
    value = std::string(word.substr(2 + eq + 1));
  } else if (flag->def.type == FlagType::kBool) {
    value = "true";  // a boolean alone means true and takes no value word
  } else if (!flag->def.no_value.empty()) {
    value = flag->def.no_value;
  } else if (i < words.size()) {
    value = words[i++];
  } else {
    return Error("flag needs an argument: " + std::string(word));
  }
  return Set(*flag, value);
}

// Walks the letters after "-". A boolean letter takes "true" and the walk continues with the rest.
// A non-boolean takes the rest as its value, or the next word if nothing follows. For example,
// "-vp3000" sets v true and p to "3000". Unlike the long form, no_value is not consulted here.
Status FlagSet::ParseShort(std::string_view word, const std::vector<std::string>& words,
                           size_t& i) {
  // "-abc" may be several letters of boolean options in a row.
  std::string_view letters = word.substr(1);
  while (!letters.empty()) {
    const char c = letters[0];
    const FlagState* found = LookupShort(c);
    if (found == nullptr) {
      return Error("unknown shorthand flag: " + std::string("'") + c + "' in -" +
                   std::string(letters));
    }
    // LookupShort returns a const pointer, so the mutable state is fetched again by long name.
    FlagState& flag = *Lookup(found->def.name);
    std::string value;
    std::string_view rest = letters.substr(1);
    if (letters.size() > 2 && letters[1] == '=') {
      value = std::string(letters.substr(2));  // -p=3000
      rest = {};
    } else if (flag.def.type == FlagType::kBool) {
      value = "true";
    } else if (letters.size() > 1) {
      value = std::string(letters.substr(1));  // -p3000
      rest = {};
    } else if (i < words.size()) {
      value = words[i++];
    } else {
      return Error("flag needs an argument: " + std::string("'") + c + "' in -" +
                   std::string(letters));
    }
    if (Status st = Set(flag, value); !st) return st;
    letters = rest;
  }
  return Status::Ok();
}

// Lines sorted by long name; the usage text starts 3 spaces after the widest head. For example,
// heads "  -p, --port int" (16 chars) and "      --host string" (19) give width 19, so the port
// line gets 6 spaces.
std::string FlagSet::Usages(const std::vector<const FlagState*>& flags) {
  std::vector<const FlagState*> sorted = flags;
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagState* a, const FlagState* b) { return a->def.name < b->def.name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const FlagState* f : sorted) {
    std::string head = f->def.shorthand != 0
                           ? std::string("  -") + f->def.shorthand + ", --" + f->def.name
                           : "      --" + f->def.name;
    if (const std::string_view word = TypeWord(f->def.type); !word.empty()) {
      head += ' ';
      head += word;
    }
    // Options with a no_value show it as [="value"] after the type word.
    if (!f->def.no_value.empty()) head += "[=" + Quote(f->def.no_value) + "]";
    width = std::max(width, head.size());
    std::string usage = f->def.usage;
    if (!IsZeroDefault(*f)) {
      usage += " (default " +
               (f->def.type == FlagType::kString ? Quote(f->default_text) : f->default_text) + ")";
    }
    lines.emplace_back(std::move(head), std::move(usage));
  }
  std::string out;
  for (const auto& [head, usage] : lines) {
    out += head;
    out.append(width - head.size() + 3, ' ');
    out += usage;
    out += '\n';
  }
  return out;
}

}  // namespace fl::cmdline
