// The identity tool's signature commands: detached signatures of files, self-contained signed
// messages (typed on the command line, read from a file or written in the user's editor) and the
// check of both kinds. Each returns the process exit status.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cvn/identity/identity.hpp"
#include "cvn/tools/commands/cvnid/args.hpp"
#include "cvn/tools/commands/cvnid/console.hpp"

namespace cvn::tools::cvnid {

// The prefix of the editor's temporary file in the system's temporary directory.
inline constexpr std::string_view kEditorFilePrefix = "cvnid-message-";

std::uint8_t sign_file(const identity::Identity& identity, const std::string& path, const Args& args, Console& console);
asio::awaitable<std::uint8_t> sign_message(const identity::Identity& identity, const Args& args, Console& console);
std::uint8_t validate_signature(const identity::Identity* identity, const std::optional<std::string>& identity_text,
                                const std::string& path, const Args& args, Console& console);
std::uint8_t validate_message_file(const identity::Identity* identity, const std::optional<std::string>& identity_text,
                                   const std::string& path, const Args& args, Console& console);

// The message the user writes in the editor: the `EDITOR` program (or the first of nano, vim and vi
// found on PATH) run on a new private temporary file, sharing the terminal. The file is gone again
// when this returns. A failure is either no editor found (`launch_failed`) or the detail text of
// an editor that could not be run or gave nothing usable.
struct EditorFailure {
  bool launch_failed = false;
  std::string detail;
};
asio::awaitable<std::expected<std::string, EditorFailure>> message_from_editor();

}  // namespace cvn::tools::cvnid
