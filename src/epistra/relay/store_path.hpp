// Paths taken apart into components, so two spellings of one path compare equal and a file name's
// extension reads the same wherever the relay code asks. Owned by epistra_relay; the relay store,
// its migration and the relay node's loaders use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace epistra::relay::store_path {

// The components: "/" first for an absolute path, then each name; doubled and trailing separators
// and "." inside the path are dropped ("." is kept only as the first component of a relative path).
std::vector<std::string> components(std::string_view path);
// Equal component by component.
bool same(std::string_view a, std::string_view b);
// The last component when it is a name (not "/", "." or "..").
std::optional<std::string> file_name(std::string_view path);
// The path without its last component ("" for a single relative name); none for "/" or "".
std::optional<std::string> parent(std::string_view path);
// What follows the last dot of the file name; none without a dot, or when the only dot is the first
// character (".delete" has none), or without a file name.
std::optional<std::string> extension(std::string_view path);
// `name` inside `dir` (an absolute `name` stands alone; an empty `dir` gives `name`).
std::string join(std::string_view dir, std::string_view name);

}  // namespace epistra::relay::store_path
