// The host's file, download and tool commands in the command table.
#pragma once

#include "foundation/command_table.h"
#include "host/cancel.h"

namespace kelvora::foundation {

/// dirs, env_var, read_text, write_text, read_file, write_file, move_file, remove_path, exists,
/// make_dir, list_dir, make_executable, download (event download-progress), run_tool (event
/// run-line) and cancel.
void registerHostCommands(CommandTable& table, Events& events, host::Cancels& cancels);

}  // namespace kelvora::foundation
