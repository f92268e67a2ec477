// Start-up: the title bar's buttons, the shortcuts, the start-up report (language, a store that cannot be read,
// the welcome), the sync and account events, and the first view.
import { t, impostaLingua, lingua } from './lingue.js';
import { invoca, ascolta, finestra } from './app/ponte.js';
import { $, el, btn, nuovoId } from './app/dom.js';
import { avviso, errore, dialogo } from './app/dialoghi.js';
import { S, ricarica, disegnaPaginaCon } from './app/stato.js';
import { applicaTema, seguiTemaSistema } from './app/tema.js';
import { mostra, chiudiScheda, passa, disegnaSchede } from './app/schede.js';
import { apriFile } from './app/scheda_file.js';
import { aggiornaConto, disegnaStatoSync, azione } from './app/conto.js';
import { disegnaLato, disegnaPagina } from './app/pagine.js';

function suTastiera(e) {
  const lettera = e.key.length === 1 ? e.key.toLowerCase() : '';
  const ferma = () => {
    e.preventDefault();
    e.stopPropagation();
  };
  const attiva = S.schede.find((s) => s.id === S.attiva);
  if (e.ctrlKey && e.key === 'Tab') {
    ferma();
    return passa(e.shiftKey ? -1 : 1);
  }
  if (e.ctrlKey && e.shiftKey && lettera === 'w' && attiva) {
    ferma();
    return chiudiScheda(attiva.id);
  }
  if (e.ctrlKey && e.shiftKey && lettera === 'e' && attiva && attiva.macchina) {
    ferma();
    return apriFile(attiva.macchina);
  }
  if (e.altKey && e.key === 'F4') {
    ferma();
    return finestra.close();
  }
  if (e.key === 'F5' || (e.ctrlKey && lettera === 'r')) e.preventDefault();
}

function schermataErrore(testo) {
  const tipo = testo.split(':')[0];
  const illeggibile = tipo === 'illeggibile';
  return dialogo((chiudi) => [
    el('h1', {}, t('avvioTitolo')),
    el('p', {}, illeggibile ? t('avvioIlleggibile') : t('avvioPortachiavi')),
    el('div', { class: 'piede' },
      illeggibile
        ? btn(t('accantona'), async () => {
          try {
            await invoca('archivio_azzera');
            chiudi(true);
          } catch (e) {
            errore(e);
          }
        }, 'pericolo')
        : btn(t('chiudi'), () => finestra.close())),
  ]);
}

async function benvenuto() {
  const risposta = await dialogo((chiudi) => [
    el('h1', {}, t('benvenutoTitolo')),
    el('p', {}, t('benvenutoTesto')),
    el('p', { class: 'tenue' }, t('benvenutoNota')),
    el('div', { class: 'piede' },
      btn(t('benvenutoSenza'), () => chiudi(false)),
      btn(t('accedi'), () => chiudi(true), 'primario')),
  ]);
  await invoca('benvenuto_visto').catch(errore);
  if (risposta !== true) return;
  S.pagina = 'impostazioni';
  mostra(null);
  await azione(() => invoca('account_accedi'));
}

async function avvia() {
  disegnaPaginaCon(disegnaPagina);
  $('#f-min').addEventListener('click', () => finestra.minimize());
  $('#f-max').addEventListener('click', () => finestra.toggleMaximize());
  $('#f-chiudi').addEventListener('click', () => finestra.close());
  $('#logo').addEventListener('click', () => mostra(null));
  $('#stato-sync').addEventListener('click', () => {
    S.pagina = 'impostazioni';
    mostra(null);
  });
  window.addEventListener('keydown', suTastiera, true);
  document.addEventListener('contextmenu', (e) => {
    if (!(e.target instanceof Element && e.target.closest('input, textarea'))) e.preventDefault();
  });
  seguiTemaSistema(() => applicaTema(S.dati, S.schede));
  let a;
  try {
    a = await invoca('avvio');
  } catch (e) {
    return;
  }
  impostaLingua(a.lingua || navigator.language);
  document.documentElement.lang = lingua;
  if (a.prove === true || window.__TESSIVAR_PROVE__ === true) {
    // Only in a page that the test transport or the window's test scripts marked before it loaded: the state and
    // the few page functions the browser suites drive directly, which the bundled script does not export.
    window.__S = S;
    window.__prove = { nuovoId, avviso, ricarica, apriFile };
  }
  if (a.errore) await schermataErrore(a.errore);
  await ascolta('sync', async (ev) => {
    S.erroreSync = ev && ev.payload && ev.payload.errore !== undefined ? ev.payload.errore : null;
    await ricarica();
    disegnaStatoSync();
  });
  await ascolta('account', () => aggiornaConto());
  disegnaLato();
  disegnaSchede();
  await ricarica();
  await aggiornaConto();
  if (a.benvenuto === false && !(S.conto && S.conto.utente)) await benvenuto();
}

avvia();
