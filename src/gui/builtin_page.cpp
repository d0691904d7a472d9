/*
 * Supplies a small page compiled into the program that shows how far the library has opened and
 * tries out the bridge on the way. The PageSource it fills answers requests from three constant
 * texts that depend on each other: the script writes a state name into the body's class, and the
 * style gives that class its colour. The platform script has to run first, because the page's
 * script looks for the mark it leaves and otherwise shows the page as broken.
 */
#include "gui/page_source.hpp"

namespace nt::gui {

namespace {

// The script and the style rely on the class "opening" and the id "state". With `defer` the script
// runs once the body is parsed, so getElementById finds the paragraph.
constexpr std::string_view k_index_html = R"(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Noral Tac</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body class="opening">
<main><h1>Noral Tac</h1><p id="state">opening</p></main>
</body>
</html>
)";

// show() replaces the whole class, so one background applies at a time; a new state name needs a
// rule here too.
constexpr std::string_view k_app_css = R"(html, body { margin: 0; height: 100%; }
body { font: 20px sans-serif; color: #fff; display: flex; align-items: center;
       justify-content: center; }
body.opening { background: #808080; }
body.ready { background: #00a000; }
body.failed { background: #c00000; }
body.broken { background: #ff00ff; }
)";

// The bridge answers every call with the JSON text of {ok, value} or {ok, error};
// anything that does not behave exactly so paints the page as broken.
constexpr std::string_view k_app_js = R"('use strict';
const bridge = window.webkit.messageHandlers.noraltac;
async function call(command, args = {}) {
  const reply = JSON.parse(await bridge.postMessage({ command, args }));
  if (reply && reply.ok === true) return reply.value;
  if (reply && reply.ok === false) throw { fromBridge: true, error: reply.error };
  throw { fromBridge: false, error: reply };
}
function show(kind, text) {
  document.body.className = kind;
  document.getElementById('state').textContent = text;
}
let settled = false;
function render(status, via) {
  if (settled) return;
  if (status.state === 'ready') { settled = true; show('ready', 'ready (' + via + ')'); }
  else if (status.state === 'failed') { settled = true; show('failed', status.code + ': ' + status.detail); }
  else show('opening', 'opening');
}
window.__NORAL_EVENT__ = (name, payload) => {
  if (name === 'library-status') render(payload, 'event');
};
async function main() {
  if (window.__NORAL_STANDIN__ !== 'platform script ran') return show('broken', 'no platform script');
  try {
    await call('no_such_command');
    return show('broken', 'an unknown command resolved');
  } catch (e) {
    if (!e.fromBridge || e.error !== 'Command no_such_command not found')
      return show('broken', 'unexpected refusal ' + JSON.stringify(e));
  }
  // Answers that come from the runtime's threads, and the tray behind them.
  const desktop = await call('get_desktop');
  if (desktop.native_frame !== false || desktop.right.length !== 3)
    return show('broken', 'desktop ' + JSON.stringify(desktop));
  const labels = { open: 'Open it', quit: 'Leave', tooltip: 'Tip' };
  await call('set_tray_labels', { labels });
  const back = await call('get_tray_labels');
  if (JSON.stringify(back) !== JSON.stringify(labels))
    return show('broken', 'tray labels ' + JSON.stringify(back));
  render(await call('get_library_status'), 'call');
}
main().catch((e) => show('broken', 'failed: ' + JSON.stringify(e)));
)";

}  // namespace

PageSource builtin_page_source() {
    PageSource source;
    // Captures nothing and copies constant text into each answer, so it stays usable after
    // builtin_page_source returns.
    source.serve = [](std::string_view path) -> std::optional<PageResponse> {
        if (path == "/" || path == "/index.html")
            return PageResponse{std::string(k_index_html), "text/html; charset=utf-8"};
        if (path == "/app.js")
            return PageResponse{std::string(k_app_js), "text/javascript; charset=utf-8"};
        if (path == "/app.css")
            return PageResponse{std::string(k_app_css), "text/css; charset=utf-8"};
        return std::nullopt;
    };
    // A property defined without `writable` is read-only, so later scripts cannot assign over it.
    // The text must equal the one main() compares with.
    source.platform_script =
        "Object.defineProperty(window, '__NORAL_STANDIN__', { value: 'platform script ran' });";
    // Inline code is not allowed here, so script and style must stay in files of their own.
    source.content_policy =
        "default-src 'self'; script-src 'self'; style-src 'self'; base-uri 'none'; "
        "object-src 'none'; frame-src 'none'; frame-ancestors 'none'; form-action 'none'";
    return source;
}

}  // namespace nt::gui
