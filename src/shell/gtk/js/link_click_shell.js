// Link-click handler of the shell-open service (script 2): once the document
// is ready, a click inside the body walks up to the first link element; when its address
// begins with http://, https://, mailto: or tel: and its target is "_blank", the shell
// opens it and the click is cancelled. Sitting on the body, it runs before script 1,
// which then sees the click cancelled: a link is opened once.
(() => {
  "use strict";
  function attach() {
    document.querySelector("body").addEventListener("click", (e) => {
      let target = e.target;
      while (target != null) {
        if (target.matches && target.matches("a")) {
          if (
            target.href &&
            ["http://", "https://", "mailto:", "tel:"].some((v) => target.href.startsWith(v)) &&
            target.target === "_blank"
          ) {
            window.__TRACKLUME__.__shell("shell:open", { path: target.href }).catch(() => {});
            e.preventDefault();
          }
          break;
        }
        target = target.parentElement;
      }
    });
  }
  if (document.readyState === "complete" || document.readyState === "interactive") attach();
  else window.addEventListener("DOMContentLoaded", attach, true);
})();
