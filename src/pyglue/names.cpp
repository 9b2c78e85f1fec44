#include "pyglue/names.h"

#include <cstring>
#include <string>
#include <unordered_map>

namespace vp::glue {

namespace {

struct CachedName {
  std::string text;
  PyObject* name = nullptr;  // interned, kept for the process
};

}  // namespace

PyObject* cached_name(const char* text) {
  // Guarded by the GIL; leaked on purpose, as the names it holds are.
  static auto* by_address = new std::unordered_map<const char*, CachedName>();
  static auto* by_text = new std::unordered_map<std::string, PyObject*>();
  // Bounded even if texts at changing addresses come by.
  if (by_address->size() > 1024) by_address->clear();
  auto found = by_address->find(text);
  if (found != by_address->end() && found->second.text == text) return found->second.name;
  // A new address, or one a text other than the first now lives at.
  std::string key(text);
  auto named = by_text->find(key);
  PyObject* name = named != by_text->end() ? named->second : nullptr;
  if (name == nullptr) {
    name = intern(text);
    by_text->emplace(key, name);
  }
  (*by_address)[text] = CachedName{std::move(key), name};
  return name;
}

}  // namespace vp::glue
