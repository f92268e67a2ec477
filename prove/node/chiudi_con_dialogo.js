// Put into the window's page by prove/guscio_finestra.sh: opens a file chooser, waits until the shell shows it,
// then closes the window from the page. The window must close.
(function () {
  'use strict';
  const T = window.__TESSIVAR__;
  if (!T) return;
  const attendi = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {
    T.invoke('prova_dialogo', {}).catch(() => {});
    let aperti = 0;
    for (let i = 0; i < 400 && aperti < 1; i++) {
      aperti = await T.invoke('prova_dialoghi', {});
      if (aperti < 1) await attendi(50);
    }
    await T.invoke('prova_riporta', { aperti });
    T.finestra.close();
  })();
})();
