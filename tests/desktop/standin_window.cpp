// The desktop window with a small stand-in page that exercises the desktop transport: it opens
// KELVORA_OPEN through `resolve`, lists the tracks, and checks raw bytes both ways, a failing
// command, an unknown command, a command outside the page's list, pushed events, that inline
// scripts are refused, and that only the top frame gets the channel.
#include <map>
#include <string>

#include "desktop/desktop.h"

namespace {

const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Stand-in</title>
<script>document.title = 'inline script ran';</script>
<script src="standin.js" defer></script></head>
<body><h1 id="title">Loading…</h1><ol id="tracks"></ol><ul id="checks"></ul><p id="status"></p></body></html>
)";

// Replies are matched to calls by id: call() stores a resolver in waiting, and the port's handler
// runs and removes it. A reply that is not ok becomes an exception, and bytes64 becomes a string
// with one character per byte. The frame check must come before the top frame posts its own
// connect, because it takes an empty ports list as proof of refusal. Calls made earlier would
// hang, since bridge polls every 20 ms until a port arrives. Success and failure both end with
// "page finished", the text the window test waits for, so a failed page does not leave the probe
// waiting.
const char* kScript = R"JS(
const events = [];
window.__kelvoraEvent = (name, payload) => events.push([name, payload]);
// The channel: a port that the window's script world hands to the top frame on request.
const ports = [];
addEventListener('message', (e) => {
  if (e.source === window && e.data && e.data.kelvora === 'bridge' && e.ports[0]) ports.push(e.ports[0]);
});
const waiting = new Map();
let lastId = 0;
const bridge = new Promise((resolve) => {
  const wait = () => (ports.length ? resolve(ports[0]) : setTimeout(wait, 20));
  wait();
}).then((port) => {
  port.onmessage = ({data}) => { waiting.get(data.id)(data.reply); waiting.delete(data.id); };
  return port;
});
async function call(name, args, extra) {
  const port = await bridge;
  const reply = await new Promise((resolve) => {
    const id = ++lastId;
    waiting.set(id, resolve);
    port.postMessage({id, message: Object.assign({name, args}, extra || {})});
  });
  if (!reply.ok) throw new Error(reply.error);
  return 'bytes64' in reply ? atob(reply.bytes64) : reply.value;
}
function check(text) {
  const li = document.createElement('li');
  li.textContent = text;
  document.getElementById('checks').appendChild(li);
}
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  // The page's own world has no handler; a frame inside the page asking for the channel gets
  // nothing; then the top frame asks and gets it.
  check(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvora
        ? 'handler in the page world' : 'no handler in the page world');
  const frameReport = new Promise((resolve) => addEventListener('message', (e) => {
    if (e.data && e.data.standin === 'frame') resolve(e.data);
  }));
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  const frameScript = frame.contentDocument.createElement('script');
  frameScript.src = 'app://kelvora/frame.js';
  frame.contentDocument.body.appendChild(frameScript);
  const report = await Promise.race([frameReport, pause(5000).then(() => ({ silent: true }))]);
  await pause(300);  // a port given to the frame's request would have come by now
  if (report.silent) check('the frame never ran');
  else check(ports.length === 0 && !report.handler ? 'frame refused' : 'frame given the channel');
  window.postMessage({kelvora: 'connect'}, '*');
  const link = await call('env_var', {name: 'KELVORA_OPEN'});
  const album = await call('resolve', {text: link});
  document.getElementById('title').textContent = album.title;
  for (const t of album.tracks) {
    const li = document.createElement('li');
    li.textContent = t.title;
    document.getElementById('tracks').appendChild(li);
  }
  check(document.title === 'Stand-in' ? 'inline script refused' : 'inline script ran');
  const dirs = await call('dirs', {});
  const path = dirs.data + '/bytes.bin';
  const sent = String.fromCharCode(0, 1, 2, 200, 255, 10);
  await call('write_file', {}, {headers: {'x-path': encodeURIComponent(path)}, body64: btoa(sent)});
  const back = await call('read_file', {path});
  check(back === sent ? 'bytes round trip' : 'bytes differ');
  try { await call('read_text', {path: 7}); check('no error'); } catch (e) { check('error: ' + e.message); }
  try { await call('no_such_command', {}); check('no error'); } catch (e) { check('unknown: ' + e.message); }
  try { await call('run_tool', {id: 'r', program: 'x', args: []}); check('run_tool ran'); } catch (e) { check('outside the list: ' + e.message); }
  const cover = dirs.data + '/cover.png';
  const size = await call('download', {id: 'dl-1-1', url: album.image, dest: cover, sha256: null, headers: null});
  const progress = events.filter(([name, p]) => name === 'download-progress' && p.id === 'dl-1-1');
  check(size > 0 && progress.length > 0 ? 'download events arrived' : 'no download events');
  await call('shell_set_theme', {theme: 'dark'});
  const theme = await call('shell_theme', {});
  const full = await call('shell_full_screen', {});
  const clip = await call('shell_clipboard_text', {});
  const maximized = await call('window_maximized', {});
  check(`shell answers: ${theme} ${typeof full} ${typeof clip} ${typeof maximized}`);
  document.getElementById('status').textContent = 'page finished';
})().catch(e => { document.getElementById('status').textContent = 'page failed: ' + e.message + ' · page finished'; });
)JS";

// A frame inside the page: asks the top window for the channel, as the page does, and says
// whether its own world has the handler.
const char* kFrameScript = R"JS(
parent.postMessage({kelvora: 'connect'}, '*');
const w = window.webkit;
parent.postMessage({standin: 'frame', handler: !!(w && w.messageHandlers && w.messageHandlers.kelvora)}, '*');
)JS";

}  // namespace

// Fills in the page's files, policy and commands, then hands over to runDesktop, whose result
// becomes the exit status. The window tests rely on that status: 0 after a normal close, 1 when no
// data directory can be resolved. The callbacks capture nothing and serve constants that live as
// long as the process.
int main() {
  kelvora::desktop::Page page;
  // Names are compared whole and without a leading slash, the form pagePath gives: "/" becomes
  // "index.html" and "/app.js" becomes "app.js".
  page.files = [](std::string_view path) -> std::optional<kelvora::desktop::PageFile> {
    if (path == "index.html") return kelvora::desktop::PageFile{"text/html; charset=utf-8", kIndex};
    if (path == "standin.js") return kelvora::desktop::PageFile{"text/javascript", kScript};
    // Loaded by the iframe that kScript creates. It posts its connect request before its report,
    // so the request has already reached the page's window when the report arrives; the 300 ms
    // pause then leaves time for a port to turn up.
    if (path == "frame.js") return kelvora::desktop::PageFile{"text/javascript", kFrameScript};
    return std::nullopt;
  };
  // script-src has no 'unsafe-inline', so standin.js and frame.js load from the page's own origin
  // while the inline script in kIndex is refused. Adding it would turn the "inline script refused"
  // check around. Inline styles stay allowed by their own directive.
  page.contentSecurityPolicy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: data: blob:; "
      "connect-src 'self'; object-src 'none'; frame-ancestors 'none'";
  // This page's commands: the transport's checks need the raw file commands, which the real
  // page's list leaves out.
  page.commands = [](std::string_view name) {
    // run_tool is left out on purpose: kScript calls it and the window test expects "command
    // run_tool not found", so listing it here would break that check. Matching is exact and
    // case-sensitive, and a name not found falls through to false.
    for (std::string_view known : {"env_var", "resolve", "dirs", "write_file", "read_file", "read_text", "download",
                                   "shell_set_theme", "shell_theme", "shell_full_screen", "shell_clipboard_text"})
      if (name == known) return true;
    return false;
  };
  return kelvora::desktop::runDesktop(page);
}
