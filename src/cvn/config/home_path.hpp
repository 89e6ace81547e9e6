// Expansion of a leading tilde to the home directory, for paths named in the configuration.
// Owned by cvn_config.
#pragma once

#include <string>
#include <string_view>

namespace cvn::config {

// "~" and "~/..." take the value of HOME in place of the tilde; every other path, and every path
// when HOME is unset or not valid text, comes back unchanged ("~user/..." is never expanded).
std::string expand_home_path(std::string_view path);

}  // namespace cvn::config
