// Put into the page by the bridge tests (the window under Xvfb, and headless Chromium over the loopback
// transport). Runs the checks once the page has loaded and reports them through the test command prova_riporta;
// the outcome is also left in window.__ESITI_PONTE__.
(function () {
  'use strict';
  const QUANTI = 20;
  const DIMENSIONE = 100 * 1024;

  function attendi(ms) {
    return new Promise((r) => setTimeout(r, ms));
  }

  // Polls `condizione` until it holds; the bound is a guard against a hang, not a pace.
  async function finche(condizione, ms = 60000) {
    for (const fine = Date.now() + ms; !condizione() && Date.now() < fine;) await attendi(20);
  }

  async function rifiuto(promessa) {
    try {
      await promessa;
      return null;
    } catch (e) {
      return e;
    }
  }

  function messaggioIntatto(buf, n) {
    if (!(buf instanceof ArrayBuffer) || buf.byteLength !== DIMENSIONE) return false;
    const b = new Uint8Array(buf);
    if (new DataView(buf).getUint32(0, true) !== n) return false;
    for (let i = 4; i < b.length; i++) if (b[i] !== ((n + i * 7) & 0xff)) return false;
    return true;
  }

  async function canale(ponte) {
    const arrivati = [];
    // A handler that throws on the first message still gets the rest, in order.
    const c = new ponte.Channel((m) => {
      if (arrivati.push(m) === 1) throw new Error('a faulty handler');
    });
    const risposta = await ponte.invoke('prova_canale', { canale: c, quanti: QUANTI, dimensione: DIMENSIONE });
    await finche(() => arrivati.length >= QUANTI + 1);
    let inOrdine = arrivati.length === QUANTI + 1;
    for (let n = 0; inOrdine && n < QUANTI; n++) inOrdine = messaggioIntatto(arrivati[n], n);
    const ultimo = arrivati[QUANTI];
    return risposta === QUANTI && inOrdine && ultimo && ultimo.fine === QUANTI;
  }

  async function evento(ponte) {
    const ricevuti = [];
    const id = await ponte.listen('prova', (e) => ricevuti.push(e));
    await ponte.invoke('prova_evento', { evento: 'prova', dati: { x: 1 } });
    await finche(() => ricevuti.length >= 1);
    const e = ricevuti[0];
    return ricevuti.length === 1 && e.event === 'prova' && e.id === id && e.payload.x === 1;
  }

  async function scriptInLinea() {
    let violazione = false;
    document.addEventListener('securitypolicyviolation', () => (violazione = true));
    const s = document.createElement('script');
    s.textContent = 'window.__IN_LINEA__ = true;';
    document.head.append(s);
    await finche(() => violazione);
    return violazione && window.__IN_LINEA__ !== true;
  }

  // The window only (the test transport has no such lock): a link and a scripted move must leave the page be.
  async function navigazioneBloccata() {
    const partenza = location.href;
    window.__SEGNO__ = 1;
    const a = document.createElement('a');
    a.href = 'index.html';
    document.body.append(a);
    a.click();
    a.remove();
    location.href = 'https://example.org/';
    await attendi(300);
    return window.__SEGNO__ === 1 && location.href === partenza;
  }

  async function controlla() {
    const ponte = window.__TESSIVAR__;
    const esiti = {};
    esiti.ponte = !!ponte;
    await finche(() => document.querySelector('#schede .casa'));
    esiti.modulo = !!document.querySelector('#schede .casa');
    const avvio = await ponte.invoke('avvio');
    esiti.avvio = typeof avvio === 'object' && avvio !== null && 'errore' in avvio;
    // Whatever carries the bridge, the start-up answer is the core's own: six keys in sorted order, no test flag.
    esiti.avvio_chiavi = Object.keys(avvio);
    esiti.avvio_prove = avvio.prove;
    // The page hands its state to the tests on the mark put in before it, not on the answer.
    await finche(() => window.__S && window.__prove);
    esiti.aggancio = !!window.__S && Array.isArray(window.__S.schede) && typeof window.__prove.ricarica === 'function';
    esiti.ascolto = typeof (await ponte.listen('sync', () => {})) === 'number';
    esiti.evento = await evento(ponte);
    esiti.canale = await canale(ponte);
    esiti.appunti = await ponte.invoke('prova_appunti', { testo: 'appunti ✓ 1' });
    esiti.appunti_intatti = await ponte.invoke('prova_appunti_leggi', {});
    esiti.rifiuto_acl = await rifiuto(ponte.invoke('plugin:window|maximize', { label: 'main' }));
    esiti.rifiuto_opener = await rifiuto(ponte.invoke('plugin:opener|open_url', { url: 'https://example.org' }));
    esiti.ignoto = await rifiuto(ponte.invoke('comando_inesistente'));
    esiti.script_in_linea_rifiutato = await scriptInLinea();
    if (window.webkit) {
      esiti.dimensioni = [window.innerWidth, window.innerHeight];
      esiti.navigazione_bloccata = await navigazioneBloccata();
    }
    window.__ESITI_PONTE__ = esiti;
    await ponte.invoke('prova_riporta', esiti);
  }

  window.addEventListener('load', () => {
    controlla().catch((e) => {
      window.__ESITI_PONTE__ = { eccezione: String(e && e.stack ? e.stack : e) };
      window.__TESSIVAR__.invoke('prova_riporta', window.__ESITI_PONTE__);
    });
  });
})();
