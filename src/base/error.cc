#include "base/error.h"

#include <utility>

namespace base {

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), nullptr})) {}

Error::Error(std::string text, Error cause)
    : rep_(std::make_shared<Rep>(
          Rep{std::move(text), std::make_shared<const Error>(std::move(cause))})) {}

bool is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->same(target)) return true;
  }
  return false;
}

Error wrap(std::string_view format, const Error& inner) {
  std::string text;
  text.reserve(format.size() + inner.text().size());
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'w') {
      text += inner.text();
      ++i;
    } else {
      text += format[i];
    }
  }
  return Error(std::move(text), inner);
}

}  // namespace base
