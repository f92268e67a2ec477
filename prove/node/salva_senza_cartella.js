// Put into the window's page by prove/guscio_finestra.sh: opens the Save dialog as a download does, with a suggested
// name, reports what the chooser on screen shows (its folder and its name field), then closes the window.
(function () {
  'use strict';
  const T = window.__TESSIVAR__;
  if (!T) return;
  const attendi = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {
    T.invoke('prova_salva', { nome: 'rapporto.txt' }).catch(() => {});
    let scelte = [];
    for (let i = 0; i < 400 && scelte.length < 1; i++) {
      scelte = await T.invoke('prova_dialoghi_scelta', {});
      if (scelte.length < 1) await attendi(50);
    }
    // The chooser fills its folder in once it is shown; a moment more lets it settle.
    await attendi(300);
    scelte = await T.invoke('prova_dialoghi_scelta', {});
    await T.invoke('prova_riporta', { scelte });
    T.finestra.close();
  })();
})();
