// The bridge object of the window, injected at document start before the page's own
// scripts. Every call goes to the shell as one JSON text; the shell answers with the JSON
// text [true, result] or [false, "error text"].
(() => {
  "use strict";
  if (window.__TRACKLUME__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tracklume;

  function post(message) {
    if (!channel) return Promise.reject("the application bridge is not available");
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(text).then((answer) => {
      const [ok, value] = JSON.parse(answer);
      if (ok) return value;
      throw value;
    });
  }
  const shell = (op, args) => post({ kind: "shell", op, args: args === undefined ? {} : args });
  const nothing = () => undefined;

  function base64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function invoke(cmd, args) {
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (ArrayBuffer.isView(args)) {
      const bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return post({ kind: "invoke", cmd: String(cmd), bytes: base64(bytes) });
    }
    return post({ kind: "invoke", cmd: String(cmd), args: args === undefined ? {} : args });
  }

  const listeners = new Map();
  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    shell("event:listen", { event: name }).catch(nothing);
    let live = true;
    return () => {
      if (!live) return;
      live = false;
      set.delete(entry);
      shell("event:unlisten", { event: name }).catch(nothing);
    };
  }
  // Called by the shell with a batch of [event, payload] pairs, on the page's thread.
  function deliver(batch) {
    for (const [event, payload] of batch) {
      const set = listeners.get(event);
      if (!set) continue;
      for (const h of Array.from(set)) {
        try {
          h(payload);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  const w = (op) => (args) => shell("window:" + op, args).then((v) => v);
  const win = Object.freeze({
    // actions
    startDragging: () => shell("window:start_dragging").then(nothing),
    toggleMaximize: () => shell("window:toggle_maximize").then(nothing),
    minimize: () => shell("window:minimize").then(nothing),
    maximize: () => shell("window:maximize").then(nothing),
    close: () => shell("window:close").then(nothing),
    setPosition: (x, y) => shell("window:set_position", { x, y }).then(nothing),
    // queries
    innerPosition: w("inner_position"),
    outerPosition: w("outer_position"),
    innerSize: w("inner_size"),
    outerSize: w("outer_size"),
    scaleFactor: w("scale_factor"),
    theme: w("theme"),
    title: w("title"),
    currentMonitor: w("current_monitor"),
    primaryMonitor: w("primary_monitor"),
    availableMonitors: w("available_monitors"),
    monitorFromPoint: (x, y) => shell("window:monitor_from_point", { x, y }),
    cursorPosition: w("cursor_position"),
    getAllWindows: w("get_all_windows"),
    isAlwaysOnTop: w("is_always_on_top"),
    isClosable: w("is_closable"),
    isDecorated: w("is_decorated"),
    isEnabled: w("is_enabled"),
    isFocused: w("is_focused"),
    isFullscreen: w("is_fullscreen"),
    isMaximizable: w("is_maximizable"),
    isMaximized: w("is_maximized"),
    isMinimizable: w("is_minimizable"),
    isMinimized: w("is_minimized"),
    isResizable: w("is_resizable"),
    isVisible: w("is_visible"),
  });

  const app = Object.freeze({
    getName: () => shell("app:name"),
    getVersion: () => shell("app:version"),
    getIdentifier: () => shell("app:identifier"),
    getBundleType: () => shell("app:bundle_type"),
    getShellVersion: () => shell("app:shell_version"),
  });

  const bridge = {
    invoke,
    listen,
    emit: (event, payload) => shell("event:emit", { event: String(event), payload }).then(nothing),
    convertFileSrc: (path) => "tracklume-asset://localhost/" + encodeURIComponent(path),
    window: win,
    app,
    openUrl: (url) => shell("opener:open_url", { url: String(url) }).then(nothing),
    revealItemInDir: (path) => shell("opener:reveal_item_in_dir", { path: String(path) }).then(nothing),
  };
  Object.defineProperty(bridge, "__deliver", { value: deliver });
  // The link-click scripts ask the shell through this (never the page's own code).
  Object.defineProperty(bridge, "__shell", { value: shell });
  Object.defineProperty(window, "__TRACKLUME__", { value: Object.freeze(bridge), enumerable: false });
})();
