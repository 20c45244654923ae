#include "base/format.h"

#include <charconv>
#include <utility>

#include "base/quote.h"

namespace base {
namespace {

void appendInt(std::string& out, const FormatArg& a) {
  char buf[24];
  std::to_chars_result r{};
  if (a.kind() == FormatArg::Kind::kSigned) {
    r = std::to_chars(buf, buf + sizeof buf, a.signedValue());
  } else {
    r = std::to_chars(buf, buf + sizeof buf, a.unsignedValue());
  }
  out.append(buf, r.ptr);
}

bool isInt(const FormatArg& a) {
  return a.kind() == FormatArg::Kind::kSigned || a.kind() == FormatArg::Kind::kUnsigned;
}

// Returns the error consumed by the first %w, if any.
const Error* formatInto(std::string& out, std::string_view fmt,
                        std::initializer_list<FormatArg> args) {
  const Error* wrapped = nullptr;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      continue;
    }
    const FormatArg& a = *next++;
    bool done = true;
    switch (verb) {
      case 's':
        if (a.kind() == FormatArg::Kind::kText) out += a.text();
        else done = false;
        break;
      case 'd':
        if (isInt(a)) appendInt(out, a);
        else done = false;
        break;
      case 'v':
        if (a.kind() == FormatArg::Kind::kText) out += a.text();
        else if (a.kind() == FormatArg::Kind::kError) out += a.error()->text();
        else if (isInt(a)) appendInt(out, a);
        else done = false;
        break;
      case 'q':
        if (a.kind() == FormatArg::Kind::kText) appendQuoted(out, a.text());
        else if (a.kind() == FormatArg::Kind::kRune) out += quoteRune(a.rune());
        else done = false;
        break;
      case 'w':
        if (a.kind() == FormatArg::Kind::kError) {
          out += a.error()->text();
          if (wrapped == nullptr) wrapped = a.error();
        } else {
          done = false;
        }
        break;
      default:
        done = false;
    }
    if (!done) {
      out += "%!";
      out += verb;
    }
  }
  return wrapped;
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16);
  formatInto(out, fmt, args);
  return out;
}

Error errorfArgs(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  const Error* cause = formatInto(out, fmt, args);
  if (cause != nullptr) return Error(std::move(out), *cause);
  return Error(std::move(out));
}

}  // namespace base
