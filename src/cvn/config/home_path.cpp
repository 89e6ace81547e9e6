// Leading-tilde expansion.
#include "cvn/config/home_path.hpp"

#include "cvn/config/directories.hpp"

namespace cvn::config {

// Puts HOME in place of a leading tilde: with HOME=/h, "~/a" becomes "/h/a" and "~" becomes "/h".
std::string expand_home_path(std::string_view path) {
  if (path == "~" || path.starts_with("~/")) {
    if (const auto home = env_text("HOME")) return *home + std::string(path.substr(1));
  }
  return std::string(path);
}

}  // namespace cvn::config
