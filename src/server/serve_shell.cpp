#include "server/serve_shell.h"

namespace kelvora::server {

std::unique_ptr<app::Shell> makeServeShell() { return nullptr; }

}  // namespace kelvora::server
