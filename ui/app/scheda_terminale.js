// A terminal tab (SSH, Telnet or serial): its screen and tool bar, its session's messages (screen frames, title,
// clipboard question, end), the end banner with Reconnect, and the serial line's Break, DTR and RTS buttons.
import { t, testoErrore } from '../lingue.js';
import { invoca, nuovoCanale, lasciaCanale } from './ponte.js';
import { el, btn } from './dom.js';
import { errore, conferma, dialoghiInAttesa } from './dialoghi.js';
import { S } from './stato.js';
import { disegnaSchede, nuovaScheda, chiudiScheda, titoloScheda } from './schede.js';
import { conDomande } from './domande.js';
import { apriFile } from './scheda_file.js';
import { Schermo } from '../terminale.js';

function schedaTerminale(titolo, sottotitolo, strumenti, extra, apri) {
  const nodoSchermo = el('div', { class: 'schermo' });
  const barra = el('div', { class: 'strumenti' }, strumenti, el('span', { class: 'chi' }, sottotitolo), el('span', { class: 'spazio' }));
  const sezione = el('section', { class: 'sessione' }, barra, nodoSchermo);
  const s = nuovaScheda(titolo, sezione, extra);
  s.barra = barra;
  const conSessione = (f) => (...a) => {
    if (s.sessione) f(...a);
  };
  s.schermo = new Schermo(nodoSchermo, {
    invia: conSessione((testo) => invoca('term_scrivi', { id: s.sessione, testo }).catch(() => {})),
    ridimensiona: conSessione((colonne, righe, larghezza, altezza) =>
      invoca('term_ridimensiona', { id: s.sessione, colonne, righe, larghezza, altezza }).catch(() => {})),
    scorri: conSessione((r) => invoca('term_scorri', { id: s.sessione, righe: r }).catch(() => {})),
    appunti: {
      scrivi: (testo) => invoca('appunti_scrivi', { testo }).catch(errore),
      leggi: () => invoca('appunti_leggi').catch(() => ''),
    },
  });
  s.connetti = () => connetti(s, apri);
  s.connetti();
  return s;
}

async function connetti(s, apri) {
  if (s.finita) {
    s.finita.remove();
    s.finita = null;
  }
  s.chiusa = false;
  disegnaSchede();
  s.schermo.adatta();
  // Each attempt gets a channel of its own; the one before it (a failed attempt, an ended session) is dropped.
  const fabbrica = () => {
    if (s.canale) lasciaCanale(s.canale);
    s.canale = nuovoCanale((m) => suMessaggio(s, m));
    return s.canale;
  };
  let id;
  try {
    id = await apri(s.schermo.misure(), fabbrica);
  } catch (e) {
    errore(e);
    return finita(s, testoErrore(e));
  }
  if (id === null) {
    if (!s.sessione) chiudiScheda(s.id);
    if (!S.schede.includes(s)) lasciaCanale(s.canale);
    return;
  }
  if (!S.schede.includes(s) || s.finePrima) {
    if (!S.schede.includes(s)) lasciaCanale(s.canale);
    s.finePrima = false;
    invoca('term_chiudi', { id }).catch(() => {});
    return;
  }
  s.sessione = id;
  s.vivo = true;
  disegnaSchede();
  s.schermo.adatta(true);
  s.schermo.focalizza();
}

const decodifica = new TextDecoder();

// A tab's messages, in the order they arrive: a screen frame goes to the screen, which only updates its mirror and
// asks for a drawing at the next display frame; an event (title, clipboard, end) is handled at once.
function suMessaggio(s, m) {
  gestisci(s, m instanceof ArrayBuffer ? m : new Uint8Array(m).buffer);
}

function gestisci(s, buf) {
  const byte = new Uint8Array(buf);
  if (byte[0] === 1) return s.schermo.applica(buf);
  let ev;
  try {
    ev = JSON.parse(decodifica.decode(byte.subarray(1)));
  } catch (e) {
    return;
  }
  if (ev.t === 'titolo') {
    titoloScheda(s, typeof ev.testo === 'string' && ev.testo !== '' ? ev.testo : s.titoloBase);
  } else if (ev.t === 'appunti') {
    domandaAppunti(String(ev.testo ?? ''));
  } else if (ev.t === 'fine') {
    fineSessione(s, ev);
  }
}

async function domandaAppunti(testo) {
  if (dialoghiInAttesa() !== 0) return;
  const si = await conferma(t('appuntiTitolo'), t('appuntiTesto', testo.length), { si: t('consenti') });
  if (si) invoca('appunti_scrivi', { testo }).catch(errore);
}

function fineSessione(s, ev) {
  if (s.sessione) invoca('term_chiudi', { id: s.sessione }).catch(() => {});
  else s.finePrima = true;
  s.sessione = null;
  let testo;
  if (ev.motivo !== undefined && ev.motivo !== null) testo = String(ev.motivo);
  else if (typeof ev.codice === 'number' && ev.codice !== 0) testo = t('codiceUscita', ev.codice);
  else testo = t('connessioneChiusa');
  finita(s, testo);
}

function finita(s, testo) {
  s.vivo = false;
  s.chiusa = true;
  disegnaSchede();
  if (s.finita) s.finita.remove();
  s.finita = el('div', { class: 'finita' },
    el('span', {}, testo),
    el('span', { class: 'spazio' }),
    btn(t('riconnetti'), () => s.connetti(), 'primario'),
    btn(t('chiudi'), () => chiudiScheda(s.id)));
  s.schermo.contenitore.append(s.finita);
}

export function apriSsh(m) {
  const strumenti = [btn(t('file'), () => apriFile(m), 'piccolo')];
  return schedaTerminale(m.name, `${m.username}@${m.host}:${m.port}`, strumenti, { macchina: m, titoloBase: m.name },
    (misure, canale) => conDomande(m, misure, (richiesta) => invoca('term_apri_ssh', { richiesta, canale: canale() })));
}

const LETTERA_PARITA = { nessuna: 'N', pari: 'E', dispari: 'O' };

function strumentiSeriale(scheda) {
  const linee = { dtr: true, rts: true };
  const segnale = (tipo, attivo) =>
    invoca('seriale_segnale', { id: scheda.s ? scheda.s.sessione ?? null : null, tipo, attivo }).catch(errore);
  const linea = (tipo) => {
    const b = el('button', { type: 'button', class: 'btn piccolo', 'aria-pressed': 'true' }, tipo.toUpperCase());
    b.addEventListener('click', async () => {
      linee[tipo] = !linee[tipo];
      b.setAttribute('aria-pressed', String(linee[tipo]));
      await segnale(tipo, linee[tipo]);
      scheda.s.schermo.focalizza();
    });
    return b;
  };
  const pausa = btn('Break', async () => {
    await segnale('break', true);
    scheda.s.schermo.focalizza();
  }, 'piccolo');
  return [pausa, linea('dtr'), linea('rts')];
}

export async function apriLocale(c) {
  if (c.protocollo === 'telnet') {
    const si = await conferma(t('telnetTitolo'), t('telnetAvviso'), { si: t('telnetConferma'), pericolo: true });
    if (!si) return;
    const badge = el('span', { class: 'badge pericolo' }, t('nonCifrato'));
    schedaTerminale(c.name, `telnet ${c.host}:${c.port}`, [badge], { titoloBase: c.name }, (misure, canale) =>
      invoca('term_apri_locale', { richiesta: { id: c.id, ...misure, accettoInChiaro: true }, canale: canale() }));
    return;
  }
  const scheda = {};
  const sotto = `${c.percorso} ${c.velocita} ${c.dati}${LETTERA_PARITA[c.parita] || ''}${c.stop}`;
  scheda.s = schedaTerminale(c.name, sotto, strumentiSeriale(scheda), { titoloBase: c.name }, (misure, canale) =>
    invoca('term_apri_locale', { richiesta: { id: c.id, ...misure }, canale: canale() }));
}
