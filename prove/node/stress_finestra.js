// Put into the real window's page by prove/guscio_stress.sh: each load of the page is one round of the bridge's
// hard shapes (a channel streaming a frame's worth 60 times a second, 50 command calls a second, some still pending
// when the page goes, now and then a file chooser left open), ended by a reload; once the run's time is over, the
// window is closed with calls pending.
// Every third round first lies quiet for over ten seconds, making no call of its own (a session long dead, a file
// chooser open), and then wakes with a burst: output streaming, many short calls, as a Reconnect or a transfer
// chosen in the file chooser does. WebKit lets go of the JavaScript context it makes for the page's calls once ten
// seconds have passed without any, and makes a new one for the next call: the window must come through that.
// Every round reports its counts through prova_riporta. The run's length in seconds is put in by the script.
(function () {
  'use strict';
  const T = window.__TESSIVAR__;
  if (!T) return;
  const durata = Number('@DURATA@');
  let stato = {};
  try {
    stato = JSON.parse(window.name || '{}');
  } catch (e) {
    stato = {};
  }
  const inizio = stato.inizio || Date.now();
  const giro = (stato.giro || 0) + 1;
  window.name = JSON.stringify({ inizio, giro });
  const conti = { giro, risposte: 0, rifiuti: 0, messaggi: 0, tasti: 0, quiete_ms: 0, errori: [] };
  const caso = (n) => Math.floor(Math.random() * n);
  const attendi = (ms) => new Promise((r) => setTimeout(r, ms));
  window.addEventListener('keydown', () => conti.tasti++, true);

  const chiama = (ms) =>
    T.invoke('prova_lenta', { ms, valore: giro }).then(
      (v) => {
        conti.risposte++;
        if (v !== giro) conti.errori.push(`answer ${v} in round ${giro}`);
      },
      () => conti.rifiuti++
    );

  // While the page lies quiet, input does not reach it: the page's own answers to keys and clicks would make calls.
  let quieta = giro % 3 === 2;
  for (const tipo of ['keydown', 'keyup', 'keypress', 'mousedown', 'mouseup', 'click', 'dblclick', 'auxclick']) {
    window.addEventListener(tipo, (e) => {
      if (!quieta) return;
      e.stopImmediatePropagation();
      e.preventDefault();
    }, true);
  }

  (async () => {
    if (quieta) {
      // Quiet once the page's start-up calls are answered: only the held call for messages, and in some rounds a file
      // chooser whose answer wakes the page.
      await new Promise((r) => (document.readyState === 'complete' ? r() : window.addEventListener('load', r)));
      await attendi(800);
      conti.quiete_ms = 10500 + caso(2500);
      if (giro % 6 === 5) T.invoke('prova_dialogo', {}).catch(() => {});
      await attendi(conti.quiete_ms);
      quieta = false;
    }
    // The stream lasts about as long as the round, so that the next round can lie quiet.
    const lunghezza = 400 + caso(1200);
    const canale = new T.Channel(() => conti.messaggi++);
    const quanti = Math.ceil(lunghezza / 16);
    T.invoke('prova_canale', { canale, quanti, dimensione: 1000 + caso(20000), intervallo_ms: 16 }).catch(() => {});
    const ritmo = setInterval(() => {
      chiama(caso(500));
      chiama(caso(500));
      for (let i = 0; i < 4; i++) chiama(caso(5));
    }, 40);
    if (giro % 4 === 1) T.invoke('prova_dialogo', {}).catch(() => {});
    const fine = (Date.now() - inizio) / 1000 >= durata;
    await attendi(lunghezza);
    clearInterval(ritmo);
    for (let i = 0; i < 20; i++) chiama(caso(500));
    const scelte_aperte = await T.invoke('prova_dialoghi', {});
    await T.invoke('prova_riporta', { ...conti, fine, scelte_aperte, secondi: (Date.now() - inizio) / 1000 });
    if (fine) T.finestra.close();
    else location.reload();
  })();
})();
