// Put into the real window's page by the synthetic-input test: reports, whenever it changes, what a person would
// see (the open dialog, where the buttons are, the text of the active terminal tab from the page's mirror) and where
// the pointer last moved, through the test command prova_riporta. The test clicks and types with xdotool.
(function () {
  'use strict';
  let S = null;
  let puntatore = null;
  let ultimo = '';
  // When the primary button was last released, and when the strip was last drawn anew (showing or closing a tab
  // draws it; a title does not), on the page's clock.
  const clic = { rilascio: null, striscia: null };

  const centro = (sel) => {
    const e = document.querySelector(sel);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return r.width > 0 ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null;
  };

  function schermo() {
    const s = S && S.schede.find((x) => x.id === S.attiva);
    if (!s || !s.schermo) return '';
    const sc = s.schermo;
    return sc.celle.map((c) => {
      let r = '';
      for (let x = 0; x < c.length / 4; x++) r += c[x * 4] > 0 && c[x * 4] <= 0x10ffff ? String.fromCodePoint(c[x * 4]) : ' ';
      return r.trimEnd();
    }).join('\n').trimEnd();
  }

  function stato() {
    const d = document.querySelector('#dialogo');
    return {
      dialogo: d && d.open ? d.innerText : null,
      puntatore,
      punti: {
        aggiungi: centro('#pagina .testa .btn.primario'),
        ssh: centro('#dialogo [data-protocollo=ssh] .apri'),
        carta: centro('#pagina .carta .apri'),
        primario: centro('#dialogo .piede .btn.primario'),
        tela: centro('#sessioni > :not([hidden]) .schermo canvas'),
        casa: centro('#schede .casa'),
        nome: centro('#schede .scheda:last-child:not(.casa) .nome'),
        punto: centro('#schede .scheda:last-child:not(.casa) .punto'),
        x: centro('#schede .scheda:last-child:not(.casa) .x'),
      },
      clic,
      attiva: S ? S.attiva : null,
      schede: S ? S.schede.map((s) => ({ id: s.id, titolo: s.titolo, vivo: s.vivo, chiusa: s.chiusa })) : [],
      schermo: schermo(),
    };
  }

  let erroreDetto = false;
  async function giro() {
    try {
      const testo = JSON.stringify(stato());
      if (testo !== ultimo) {
        ultimo = testo;
        await window.__TESSIVAR__.invoke('prova_riporta', JSON.parse(testo)).catch(() => {});
      }
    } catch (e) {
      // Said once; the probe goes on reporting.
      if (!erroreDetto) await window.__TESSIVAR__.invoke('prova_riporta', { errore: String(e) }).catch(() => {});
      erroreDetto = true;
    }
    setTimeout(giro, 100);
  }

  window.addEventListener('mousemove', (e) => { puntatore = [e.clientX, e.clientY]; }, true);
  window.addEventListener('mouseup', (e) => { if (e.button === 0) clic.rilascio = Math.round(performance.now()); }, true);
  window.addEventListener('load', async () => {
    try {
      // The page's state, which a test build hands out once the page has started.
      for (let i = 0; i < 400 && !window.__S; i++) await new Promise((r) => setTimeout(r, 25));
      if (!window.__S) throw new Error('the page did not hand out its state');
      S = window.__S;
      new MutationObserver(() => { clic.striscia = Math.round(performance.now()); })
        .observe(document.querySelector('#schede'), { childList: true });
    } catch (e) {
      await window.__TESSIVAR__.invoke('prova_riporta', { errore: String(e) });
    }
    giro();
  });
})();
