// The `lyrics` command: the lyrics view of one track (its side file, else the service).
#pragma once

namespace kelvora::app {

class Application;

void registerLyricsCommands(Application& app);

}  // namespace kelvora::app
