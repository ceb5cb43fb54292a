// Link-click handler of the URL-opener service (script 1): a click anywhere
// in the window that no other handler has cancelled, with the primary button and no
// Meta (Command) or Alt (Option) key, on a link with an address whose target is "_blank"
// or with Control or Shift held, and whose scheme is http:, https:, mailto: or tel:, is
// cancelled and the address opened with the default application.
(() => {
  "use strict";
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = e.composedPath ? e.composedPath() : [];
    const a = path.find((el) => el instanceof Element && el.tagName && el.tagName.toUpperCase() === "A");
    if (!a || !a.href) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href);
    } catch {
      return;
    }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    window.__TRACKLUME__.__shell("opener:open_url", { url: url.toString() }).catch(() => {});
  });
})();
