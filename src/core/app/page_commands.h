// The commands the page calls. The page's two channels (the window's script messages and
// `kelvora serve`) run only these; `kelvora call` keeps the whole table, since it runs as the
// user in the user's own terminal. The file and tool commands (write_file, run_tool, read_file,
// make_executable …) stay inside the process: together they would run any program and read any
// file for whoever holds the channel.
#pragma once

#include <span>
#include <string_view>

namespace kelvora::app {

/// The names, one a line in page_commands.cpp: a command the page starts to call is added there.
std::span<const std::string_view> pageCommands();

/// True when the page's channels may run `name`.
bool isPageCommand(std::string_view name);

}  // namespace kelvora::app
