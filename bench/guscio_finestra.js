// Put into the window's page by bench/guscio.sh: command round trips, then 60 frames/s of 80 KB on a channel.
// Reports through prova_riporta: {"giro": {...}}, three idle seconds between {"riposo": "inizio"} and
// {"riposo": "fine"}, then {"fotogrammi": "inizio"} and {"fotogrammi": "fine", ...}.
(function () {
  'use strict';
  const GIRI = 2000;
  const FOTOGRAMMI = 300; // five seconds at 60 per second
  const DIMENSIONE = 80 * 1024;

  async function giri(ponte, nome, argomenti) {
    for (let i = 0; i < 100; i++) await ponte.invoke(nome, argomenti).catch(() => {});
    // One clock over all the calls: the page's clock is too coarse for a single one.
    const t = performance.now();
    for (let i = 0; i < GIRI; i++) await ponte.invoke(nome, argomenti).catch(() => {});
    return { media_ms: (performance.now() - t) / GIRI };
  }

  async function misura() {
    const ponte = window.__TESSIVAR__;
    await new Promise((r) => setTimeout(r, 1000));
    const giro = {
      nucleo: await giri(ponte, 'elenco', {}),
      guscio: await giri(ponte, 'plugin:window|title', {}),
    };
    await ponte.invoke('prova_riporta', { giro });
    await ponte.invoke('prova_riporta', { riposo: 'inizio' });
    await new Promise((r) => setTimeout(r, 3000));
    await ponte.invoke('prova_riporta', { riposo: 'fine' });
    let ricevuti = 0;
    let byte = 0;
    const c = new ponte.Channel((m) => {
      if (m instanceof ArrayBuffer) {
        ricevuti++;
        byte += new Uint8Array(m)[4];
      }
    });
    await ponte.invoke('prova_riporta', { fotogrammi: 'inizio' });
    await ponte.invoke('prova_canale', { canale: c, quanti: FOTOGRAMMI, dimensione: DIMENSIONE, intervallo_ms: 1000 / 60 });
    await ponte.invoke('prova_riporta', { fotogrammi: 'fine', ricevuti, byte });
  }

  window.addEventListener('load', () => misura());
})();
