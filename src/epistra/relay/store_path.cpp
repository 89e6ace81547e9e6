// Component-wise paths for the relay store.
#include "epistra/relay/store_path.hpp"

#include <algorithm>

namespace epistra::relay::store_path {

// Splits a path at its slashes and answers every other question from the resulting list: same
// compares two lists, file_name and parent look at the last entry, extension starts from
// file_name, and parent rebuilds the rest with join. The work is purely textual, so ".." stays an
// ordinary component and "a/../b" differs from "b".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.emplace_back("/");
    i = 1;
  }
  bool first = true;
  // The bound includes path.size(), so a trailing slash yields one last empty part, which is
  // dropped; end + 1 then ends the loop.
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (part == "." && first && out.empty()) {
      out.emplace_back(".");
    } else if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    first = false;
    i = end + 1;
  }
  return out;
}

bool same(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::optional<std::string> file_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> parent(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "/") return std::nullopt;
  parts.pop_back();
  std::string out;
  // For "/a/b" the parts left are "/" and "a", and join adds no second slash, giving "/a".
  for (const auto& part : parts) out = out.empty() ? part : join(out, part);
  return out;
}

std::optional<std::string> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // A name ending in its dot, such as "a.", gives an empty string here, not nullopt.
  return name->substr(dot + 1);
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

}  // namespace epistra::relay::store_path
