#pragma once
// The script injected into our own pages' top frame.
//
// Bridge protocol (the front end's mock bridge speaks the same):
//   window.__QM__.invoke(cmd, args) -> Promise: resolves with the command's JSON value,
//     rejects with the error text (a string).
//   window.__QM__.listen(event, fn) -> unlisten function; fn receives {event, payload}.
//   Page to program: window.webkit.messageHandlers.qm.postMessage(text) where text is
//     JSON {"cmd": string, "args": value|null, "raw": bool} (raw: args was binary); the
//     returned promise resolves with JSON text {"ok": value} or {"err": "text"}.
//   Program to page: __QM__._dispatch(batch) called with batch, a JSON text
//     [[event, payload], ...] in emission order, passed as a call argument.
//   Plugin commands are named "plugin:<plugin>|<command>" and go through the same call.
//   Before the window closes: __QM__._closing() calls the listeners of "window-closing" and
//     resolves once every promise they returned has settled (the page's last saves).
namespace shell {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (location.protocol !== "qm:" || window !== window.top || window.__QM__) return;
  const port = window.webkit.messageHandlers.qm;
  const listeners = new Map();
  const invoke = (cmd, args) => {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const text = JSON.stringify({ cmd: String(cmd), args: raw || args === undefined ? null : args, raw });
    return port.postMessage(text).then((reply) => {
      const r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
      return r.ok;
    });
  };
  const listen = (event, fn) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(fn);
    return () => listeners.get(event)?.delete(fn);
  };
  const dispatch = (batch) => {
    for (const [event, payload] of JSON.parse(batch)) {
      for (const fn of [...(listeners.get(event) ?? [])]) {
        try { fn({ event, payload }); } catch (e) { console.error(e); }
      }
    }
  };
  const closing = async () => {
    const pending = [];
    for (const fn of [...(listeners.get("window-closing") ?? [])]) {
      try { pending.push(fn({ event: "window-closing", payload: null })); } catch (e) { console.error(e); }
    }
    await Promise.allSettled(pending);
    return null;
  };
  Object.defineProperty(window, "__QM__", {
    value: Object.freeze({ invoke, listen, _dispatch: dispatch, _closing: closing }),
    writable: false,
    configurable: false,
  });
})();)JS";

}  // namespace shell
