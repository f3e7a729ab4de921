// kelvora-window: the desktop window, a program of its own that `kelvora` starts when it is run
// without a command. Kept apart so that the other commands (get, call, serve, selftest) never
// load GTK and WebKit, which take longer to load than a short command takes to run.
#include "desktop/desktop.h"

int main() { return kelvora::desktop::runDesktop(kelvora::desktop::embeddedPage()); }
