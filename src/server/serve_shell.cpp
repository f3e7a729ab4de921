#include "server/serve_shell.h"

#include "shell/local_shell.h"

namespace kelvora::server {

std::unique_ptr<app::Shell> makeServeShell() { return std::make_unique<platform::LocalShell>(); }

}  // namespace kelvora::server
