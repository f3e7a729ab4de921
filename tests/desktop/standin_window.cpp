// The desktop window with a small stand-in page that exercises the desktop transport: it opens
// KELVORA_OPEN through `resolve`, lists the tracks, and checks raw bytes both ways, a failing
// command, an unknown command, pushed events and that inline scripts are refused.
#include "desktop/desktop.h"

#include <map>
#include <string>

namespace {

const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Stand-in</title>
<script>document.title = 'inline script ran';</script>
<script src="standin.js" defer></script></head>
<body><h1 id="title">Loading…</h1><ol id="tracks"></ol><ul id="checks"></ul><p id="status"></p></body></html>
)";

const char* kScript = R"JS(
const events = [];
window.__kelvoraEvent = (name, payload) => events.push([name, payload]);
const bridge = window.webkit.messageHandlers.kelvora;
async function call(name, args, extra) {
  const reply = await bridge.postMessage(Object.assign({name, args}, extra || {}));
  if (!reply.ok) throw new Error(reply.error);
  return 'bytes64' in reply ? atob(reply.bytes64) : reply.value;
}
function check(text) {
  const li = document.createElement('li');
  li.textContent = text;
  document.getElementById('checks').appendChild(li);
}
(async () => {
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
  const cover = dirs.data + '/cover.png';
  const size = await call('download', {id: 'dl-1-1', url: album.image, dest: cover, sha256: null, headers: null});
  const progress = events.filter(([name, p]) => name === 'download-progress' && p.id === 'dl-1-1');
  check(size > 0 && progress.length > 0 ? 'download events arrived' : 'no download events');
  document.getElementById('status').textContent = 'page finished';
})().catch(e => { document.getElementById('status').textContent = 'page failed: ' + e.message + ' · page finished'; });
)JS";

}  // namespace

int main() {
  kelvora::desktop::Page page;
  page.files = [](std::string_view path) -> std::optional<kelvora::desktop::PageFile> {
    if (path == "index.html") return kelvora::desktop::PageFile{"text/html; charset=utf-8", kIndex};
    if (path == "standin.js") return kelvora::desktop::PageFile{"text/javascript", kScript};
    return std::nullopt;
  };
  page.contentSecurityPolicy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: data: blob:; "
      "connect-src 'self'; object-src 'none'";
  return kelvora::desktop::runDesktop(page);
}
