// The page frame: start-up, state, element builders, notices, the one-at-a-time dialog queue, tabs and shortcuts;
// the look (theme and accent); terminal tabs with their connection questions.
import {
  t, testoErrore, impostaLingua, lingua, misura, dataFile, permessi, genitore, unisci,
} from './lingue.js';
import { ACCENTI, presetAccento } from './accenti.js';
import { Schermo } from './terminale.js';

const ponte = window.__TESSIVAR__;

export const S = {
  dati: { macchine: [], chiavi: [], snippet: [], gruppi: [], locali: [], hostNoti: [] },
  pagina: 'home',
  filtro: null,
  cerca: '',
  schede: [],
  attiva: null,
  conto: null,
};

let idScheda = 0;
let codaDialoghi = Promise.resolve();
export let dialoghiInAttesa = 0;

const DURATA_AVVISO = 3500;
const DURATA_ERRORE = 7000;

// Ids the page makes (transfers, elements): strictly increasing, also when two are made in the same millisecond.
let ultimoId = 0;
export function nuovoId() {
  ultimoId = Math.max(Date.now(), ultimoId + 1);
  return ultimoId;
}

export const $ = (s) => document.querySelector(s);

export function invoca(nome, argomenti) {
  return argomenti === undefined ? ponte.invoke(nome) : ponte.invoke(nome, argomenti);
}

// ---- element builders ----

export function el(tag, attributi, ...figli) {
  const e = document.createElement(tag);
  for (const [nome, valore] of Object.entries(attributi || {})) {
    if (valore === undefined || valore === null || valore === false) continue;
    if (nome.startsWith('on')) e.addEventListener(nome.slice(2), valore);
    else if (nome === 'class') e.className = valore;
    else if (nome === 'value') e.value = valore;
    else if (nome === 'checked' || nome === 'disabled' || nome === 'selected') e[nome] = Boolean(valore);
    else e.setAttribute(nome, valore === true ? '' : String(valore));
  }
  for (const f of figli.flat()) {
    if (f === null || f === undefined || f === false) continue;
    e.append(f instanceof Node ? f : document.createTextNode(String(f)));
  }
  return e;
}

export function btn(testo, clic, classi) {
  return el('button', { type: 'button', class: 'btn' + (classi ? ' ' + classi : ''), onclick: clic }, testo);
}

// ---- notices ----

export function avviso(testo, male = false) {
  const n = el('div', { class: 'avviso' + (male ? ' male' : '') }, testo);
  $('#avvisi').append(n);
  setTimeout(() => n.remove(), male ? DURATA_ERRORE : DURATA_AVVISO);
}

export function errore(e) {
  avviso(testoErrore(e), true);
}

// ---- dialogs ----

export function dialogo(costruttore) {
  dialoghiInAttesa++;
  const turno = codaDialoghi.then(
    () =>
      new Promise((risolvi) => {
        const d = $('#dialogo');
        let fatto = false;
        const chiudi = (valore) => {
          if (fatto) return;
          fatto = true;
          dialoghiInAttesa--;
          d.removeEventListener('cancel', suAnnulla);
          if (d.open) d.close();
          d.replaceChildren();
          risolvi(valore);
        };
        const suAnnulla = (e) => {
          e.preventDefault();
          chiudi(null);
        };
        d.addEventListener('cancel', suAnnulla);
        let contenuto;
        try {
          contenuto = costruttore(chiudi);
        } catch (e) {
          chiudi(null);
          return;
        }
        const piatto = [contenuto].flat(Infinity).filter((x) => x !== null && x !== undefined && x !== false);
        d.replaceChildren(...piatto.map((x) => (x instanceof Node ? x : document.createTextNode(String(x)))));
        // The dialog is named by its heading, under an id of its own.
        const titolo = d.querySelector('h1');
        if (titolo) titolo.id = 'd-' + nuovoId();
        d.setAttribute('aria-labelledby', titolo ? titolo.id : '');
        d.showModal();
      })
  );
  codaDialoghi = turno.catch(() => {});
  return turno;
}

export function conferma(titolo, testo, { si = t('ok'), pericolo = false, extra = null } = {}) {
  return dialogo((chiudi) => [
    el('h1', {}, titolo),
    el('p', {}, testo),
    extra,
    el('div', { class: 'piede' },
      btn(t('annulla'), () => chiudi(false)),
      btn(si, () => chiudi(true), pericolo ? 'pericolo' : 'primario')),
  ]).then((v) => v === true);
}

function controlloCampo(c) {
  const valore = c.valore === undefined || c.valore === null ? '' : c.valore;
  if (c.tipo === 'select') {
    return el('select', { name: c.k },
      (c.opzioni || []).map(([v, etichetta]) => el('option', { value: v, selected: String(v) === String(valore) }, etichetta)));
  }
  if (c.tipo === 'area') return el('textarea', { name: c.k, rows: c.righe || 4, value: valore });
  return el('input', {
    name: c.k, type: c.tipo || 'text', value: valore, autocomplete: 'off', spellcheck: 'false',
    list: c.lista ? 'l-' + c.k : null,
  });
}

// A form: `controlla` refuses values with a text shown inside; `salva`, when given, runs before the form closes and
// keeps it open with what was typed when it answers a refusal text.
export function modulo(titolo, campi, { si = t('salva'), controlla, salva, nota, elimina } = {}) {
  return dialogo((chiudi) => {
    const controlli = {};
    const etichette = campi.map((c) => {
      const controllo = (controlli[c.k] = controlloCampo(c));
      return el('label', {}, c.etichetta, controllo,
        c.lista ? el('datalist', { id: 'l-' + c.k }, c.lista.map((v) => el('option', { value: v }))) : null,
        c.aiuto ? el('div', { class: 'tenue' }, c.aiuto) : null);
    });
    const leggi = () => {
      const valori = {};
      for (const c of campi) {
        const v = controlli[c.k].value;
        valori[c.k] = c.tipo === 'number' ? (v === '' ? 0 : Number(v)) : v;
      }
      return valori;
    };
    const condizioni = () => {
      const valori = leggi();
      campi.forEach((c, i) => {
        if (c.se) etichette[i].hidden = !c.se(valori);
      });
    };
    const allarme = el('p', { class: 'allarme', role: 'alert', hidden: true });
    const mostraProblema = (problema) => {
      allarme.textContent = problema;
      allarme.hidden = false;
    };
    let inCorso = false;
    const invia = async (e) => {
      e.preventDefault();
      if (inCorso) return;
      const valori = leggi();
      const problema = controlla ? controlla(valori) : null;
      if (typeof problema === 'string') return mostraProblema(problema);
      if (salva) {
        inCorso = true;
        const rifiuto = await salva(valori, (k) => controlli[k]);
        inCorso = false;
        if (typeof rifiuto === 'string') return mostraProblema(rifiuto);
      }
      chiudi(valori);
    };
    const forma = el('form', { onsubmit: invia, onchange: condizioni, oninput: condizioni },
      el('h1', {}, titolo),
      nota ? el('p', { class: 'tenue' }, nota) : null,
      etichette,
      allarme,
      el('div', { class: 'piede' },
        elimina ? [btn(t('elimina'), () => { chiudi(null); elimina(); }, 'pericolo'), el('span', { class: 'spazio' })] : null,
        btn(t('annulla'), () => chiudi(null)),
        el('button', { type: 'submit', class: 'btn primario' }, si)));
    condizioni();
    setTimeout(() => {
      const primo = forma.querySelector('input, select, textarea');
      if (primo) primo.focus();
    });
    return forma;
  });
}

// ---- data and look ----

export async function ricarica() {
  try {
    S.dati = await invoca('elenco');
  } catch (e) {
    errore(e);
  }
  applicaTema();
  if (S.attiva === null) disegnaPagina();
}

const scuroSistema = window.matchMedia('(prefers-color-scheme: dark)');

export function applicaTema() {
  const modo = S.dati.tema || 'system';
  const scuro = modo === 'dark' || (modo !== 'light' && scuroSistema.matches);
  const radice = document.documentElement;
  radice.dataset.theme = scuro ? 'dark' : 'light';
  const colori = presetAccento(S.dati.accento)[scuro ? 'scuro' : 'chiaro'];
  radice.style.setProperty('--accent', colori.accento);
  radice.style.setProperty('--accentSoft', colori.tenue);
  radice.style.setProperty('--onAccent', colori.suAccento);
  radice.style.setProperty('--tCursor', colori.accento);
  for (const s of S.schede) if (s.schermo) s.schermo.tema();
}

export async function preferenza(chiave, valore) {
  try {
    await invoca('preferenza', { chiave, valore });
  } catch (e) {
    return errore(e);
  }
  await ricarica();
}

// ---- account box and pill (the account dialogs plug in here) ----

export async function aggiornaConto() {
  try {
    S.conto = await invoca('account_stato');
  } catch (e) {
    S.conto = null;
  }
  disegnaStatoSync();
  if (S.attiva === null && S.pagina === 'impostazioni') disegnaPagina();
}

// The pill: the first matching row of signed out, error after the last round, open, alarm, anything else.
export function disegnaStatoSync() {
  const pill = $('#stato-sync');
  const conto = S.conto;
  let testo = t('syncFuori');
  let stile = '';
  if (conto && conto.utente) {
    if (conto.stato === 'pronta') [testo, stile] = S.erroreSync ? [t('syncErrore'), 'male'] : [t('syncOk'), 'ok'];
    else if (conto.stato === 'allarme' || conto.stato === 'altro_account') [testo, stile] = [t('syncErrore'), 'male'];
    else testo = t('syncBloccata');
  }
  pill.className = 'pillola' + (stile ? ' ' + stile : '');
  pill.textContent = testo;
  pill.title = S.erroreSync ? testoErrore({ codice: S.erroreSync }) : '';
}

export async function azione(lavoro) {
  try {
    await lavoro();
  } catch (e) {
    errore(e);
  }
  await aggiornaConto();
  await ricarica();
}

// The vault states the box knows: the state text with its style, and the buttons that move the state on.
const STATI_CASSAFORTE = {
  pronta: () => [el('span', { class: 'pillola ok' }, t('statoPronta')),
    btn(t('sincronizza'), () => azione(sincronizza)), btn(t('dispositivi'), () => azione(mostraDispositivi))],
  bloccata: () => [el('span', { class: 'tenue' }, t('statoBloccata')),
    btn(t('apri'), () => azione(apriConPassword), 'primario'), btn(t('recupero'), () => azione(apriConCodice))],
  da_creare: () => [el('span', { class: 'tenue' }, t('statoDaCreare')), btn(t('crea'), () => azione(creaCassaforte), 'primario')],
  serve_dispositivo: () => [el('span', { class: 'tenue' }, t('statoServe')),
    btn(t('collega'), () => azione(() => invoca('dispositivo_collega')), 'primario')],
  allarme: () => [el('span', { class: 'allarme' }, t('statoAllarme')), btn(t('apri'), () => azione(apriConPassword), 'primario')],
  altro_account: () => [el('span', { class: 'allarme' }, t('statoAltro')), btn(t('togliDati'), () => azione(togliDati), 'pericolo')],
  fuori: (conto) => [conto.errore ? el('span', { class: 'allarme' }, testoErrore({ codice: conto.errore })) : null,
    btn(t('riprova'), () => azione(async () => {}))],
};

export function riquadroAccount() {
  const conto = S.conto;
  const titolo = el('h2', {}, t('account'));
  if (!conto || !conto.utente) {
    return [titolo, el('p', { class: 'tenue' }, t('fuori')),
      btn(t('accedi'), () => azione(() => invoca('account_accedi')), 'primario')];
  }
  const u = conto.utente;
  const stato = Object.prototype.hasOwnProperty.call(STATI_CASSAFORTE, conto.stato) ? conto.stato : 'fuori';
  return [titolo,
    el('div', { class: 'riga utente-conto' },
      el('b', {}, u.nome || u.email || u.uid),
      u.email ? el('span', { class: 'tenue' }, u.email) : null,
      el('span', { class: 'spazio' }),
      btn(t('esci'), () => esci())),
    el('div', { class: 'riga stato-cassaforte', 'data-stato': stato }, STATI_CASSAFORTE[stato](conto))];
}

async function apriConPassword() {
  const v = await modulo(t('apri'), [{ k: 'p', etichetta: t('password'), tipo: 'password' }], { si: t('apri') });
  if (!v) return;
  await invoca('cassaforte_sblocca', { password: v.p });
  avviso(t('statoPronta'));
}

async function apriConCodice() {
  const v = await modulo(t('recupero'), [{ k: 'c', etichetta: t('codiceRecupero') }], { si: t('apri') });
  if (!v) return;
  await invoca('cassaforte_recupera', { codice: v.c });
  avviso(t('statoPronta'));
}

const PASSWORD_MINIMA = 10;

// The recovery code is shown once, in this dialog only; true when the user confirms having saved it.
function mostraCodice(codice) {
  return dialogo((chiudi) => {
    const crea = btn(t('crea'), () => chiudi(true), 'primario');
    crea.disabled = true;
    const spunta = el('input', { type: 'checkbox', onchange: () => { crea.disabled = !spunta.checked; } });
    return [
      el('h1', {}, t('recuperoTitolo')),
      el('p', {}, t('recuperoTesto')),
      el('p', { id: 'codice-recupero', class: 'mono codice codice-recupero' }, codice),
      btn(t('copia'), () => invoca('appunti_scrivi', { testo: codice }).catch(() => {}), 'piccolo'),
      el('label', { class: 'spunta' }, spunta, t('recuperoSpunta')),
      el('div', { class: 'piede' }, btn(t('annulla'), () => chiudi(false)), crea),
    ];
  });
}

export async function creaCassaforte() {
  const v = await modulo(t('crea'), [
    { k: 'p', etichetta: t('passwordNuova'), tipo: 'password' },
    { k: 'r', etichetta: t('passwordRipeti'), tipo: 'password' },
  ], { si: t('crea'), controlla: (x) => (x.p.length < PASSWORD_MINIMA || x.p !== x.r ? t('passwordDiverse') : null) });
  if (!v) return;
  const codice = await invoca('cassaforte_prepara', { password: v.p });
  if ((await mostraCodice(codice)) !== true) {
    await invoca('cassaforte_rinuncia');
    return;
  }
  await invoca('cassaforte_conferma');
  avviso(t('statoPronta'));
}

export async function togliDati() {
  if (!(await conferma(t('togliDati'), t('togliConferma'), { si: t('togliDati'), pericolo: true }))) return;
  try {
    await invoca('dati_altro_account_cancella', { forza: false });
  } catch (e) {
    if (!e || e.codice !== 'sync_non_inviati') throw e;
    if (!(await conferma(t('togliDati'), t('togliNonInviati'), { si: t('togliComunque'), pericolo: true }))) return;
    await invoca('dati_altro_account_cancella', { forza: true });
  }
}

export async function sincronizza() {
  const r = await invoca('cassaforte_sincronizza');
  avviso(t('syncFatta', r.scaricati, r.caricati));
}

function rigaDispositivo(d, questo, revoca) {
  const revocato = Boolean(d.revocato_ms);
  let dettaglio = String(d.piattaforma || '');
  if (d.id === questo) dettaglio += ' · ' + t('questo');
  if (revocato) dettaglio += ' · ' + t('revocato');
  return el('div', { class: 'voce', 'data-id': d.id },
    el('div', { class: 'testi' }, el('b', {}, d.nome), ' ', el('span', { class: 'tenue' }, dettaglio)),
    el('span', { class: 'spazio' }),
    revocato ? null : btn(t('revoca'), () => revoca(d), 'piccolo pericolo'));
}

async function revocaDispositivo(d) {
  if (!(await conferma(t('revoca'), t('revocaConferma', d.nome), { si: t('revoca'), pericolo: true }))) return;
  try {
    await invoca('dispositivo_revoca', { id: d.id });
  } catch (e) {
    errore(e);
  }
  await aggiornaConto();
}

export async function mostraDispositivi() {
  const { elenco, questo } = await invoca('dispositivi');
  let scelto = null;
  await dialogo((chiudi) => [
    el('h1', {}, t('dispositivi')),
    el('div', { class: 'elenco-dispositivi' }, (elenco || []).map((d) => rigaDispositivo(d, questo, (x) => {
      scelto = x;
      chiudi(null);
    }))),
    el('div', { class: 'piede' }, btn(t('chiudi'), () => chiudi(null))),
  ]);
  // The list is closed before the revocation is asked, and the refresh of the box runs first.
  if (scelto) revocaDispositivo(scelto);
}

export async function esci() {
  if (!(await conferma(t('esci'), t('esciConferma'), { si: t('esci'), pericolo: true }))) return;
  try {
    await invoca('account_esci');
  } catch (e) {
    errore(e);
  }
  await aggiornaConto();
  await ricarica();
}

// ---- tabs ----

export function disegnaSchede() {
  const casa = el('div', {
    class: 'scheda casa', role: 'tab', tabindex: 0, 'aria-selected': String(S.attiva === null),
    onclick: () => mostra(null), onkeydown: (e) => { if (e.key === 'Enter') mostra(null); },
  }, t('home'));
  const schede = S.schede.map((s) =>
    el('div', {
      class: 'scheda' + (s.vivo ? ' viva' : s.chiusa ? ' chiusa' : ''), role: 'tab', tabindex: 0,
      'aria-selected': String(S.attiva === s.id), title: s.titolo,
      onclick: () => mostra(s.id),
      onkeydown: (e) => { if (e.key === 'Enter') mostra(s.id); },
      onauxclick: (e) => { if (e.button === 1) chiudiScheda(s.id); },
    },
    el('span', { class: 'punto' }),
    el('span', { class: 'nome' }, s.titolo),
    el('button', {
      type: 'button', class: 'x', 'aria-label': t('chiudi'),
      onclick: (e) => { e.stopPropagation(); chiudiScheda(s.id); },
    }, '×')));
  $('#schede').replaceChildren(casa, ...schede);
  $('#sessioni').hidden = S.attiva === null;
  for (const s of S.schede) s.nodo.hidden = s.id !== S.attiva;
}

export function mostra(id) {
  S.attiva = id;
  disegnaSchede();
  if (id === null) return disegnaPagina();
  const s = S.schede.find((x) => x.id === id);
  if (s && s.schermo) {
    s.schermo.adatta();
    s.schermo.focalizza();
  }
}

export function nuovaScheda(titolo, nodo, extra = {}) {
  const s = { id: ++idScheda, titolo, nodo, vivo: false, chiusa: false, ...extra };
  S.schede.push(s);
  $('#sessioni').append(nodo);
  S.attiva = s.id;
  disegnaSchede();
  return s;
}

export function chiudiScheda(id) {
  const i = S.schede.findIndex((s) => s.id === id);
  if (i < 0) return;
  const [s] = S.schede.splice(i, 1);
  if (S.attiva === id) S.attiva = S.schede.length ? S.schede[S.schede.length - 1].id : null;
  if (s.schermo) s.schermo.distruggi();
  s.nodo.remove();
  if (s.sessione) invoca('term_chiudi', { id: s.sessione }).catch(() => {});
  if (s.sftp) invoca('sftp_chiudi', { id: s.sftp }).catch(() => {});
  mostra(S.attiva);
}

function passa(d) {
  const posizioni = [null, ...S.schede.map((s) => s.id)];
  const qui = Math.max(0, posizioni.indexOf(S.attiva));
  mostra(posizioni[(qui + d + posizioni.length) % posizioni.length]);
}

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
    return ponte.finestra.close();
  }
  if (e.key === 'F5' || (e.ctrlKey && lettera === 'r')) e.preventDefault();
}


// ---- terminal tabs ----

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
  const fabbrica = () => new ponte.Channel((m) => suMessaggio(s, m));
  let id;
  try {
    id = await apri(s.schermo.misure(), fabbrica);
  } catch (e) {
    errore(e);
    return finita(s, testoErrore(e));
  }
  if (id === null) {
    if (!s.sessione) chiudiScheda(s.id);
    return;
  }
  if (!S.schede.includes(s) || s.finePrima) {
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

// A full screen frame carries every row of the view (its row count is the grid's height): it supersedes every
// frame before it.
const fotogramma = (buf) => new Uint8Array(buf, 0, Math.min(buf.byteLength, 14));
const pieno = (b) => b.length === 14 && b[0] === 1 && (b[12] | (b[13] << 8)) === (b[6] | (b[7] << 8));
// Messages held for the next animation frame beyond this many are handled at once (an animation frame may not come
// for long while the window is hidden).
const MAX_CODA = 64;

// A tab's messages. The first after a quiet display frame is handled at once (a typed key's echo waits for
// nothing); the ones that follow wait for the next animation frame and are handled there together, in order, with
// the frames before a full one dropped: the screen is drawn at most once per display frame whatever the rate.
function suMessaggio(s, m) {
  const buf = m instanceof ArrayBuffer ? m : new Uint8Array(m).buffer;
  if (!s.coda) {
    gestisci(s, buf);
    s.coda = [];
    requestAnimationFrame(() => smaltisci(s, true));
    return;
  }
  if (pieno(fotogramma(buf))) s.coda = s.coda.filter((b) => fotogramma(b)[0] !== 1);
  s.coda.push(buf);
  if (s.coda.length >= MAX_CODA) smaltisci(s, false);
}

function smaltisci(s, daFotogramma) {
  const coda = s.coda;
  if (daFotogramma && coda.length === 0) {
    s.coda = null;
    return;
  }
  s.coda = [];
  if (daFotogramma) requestAnimationFrame(() => smaltisci(s, true));
  for (const buf of coda) gestisci(s, buf);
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
    s.titolo = typeof ev.testo === 'string' && ev.testo !== '' ? ev.testo : s.titoloBase;
    disegnaSchede();
  } else if (ev.t === 'appunti') {
    domandaAppunti(String(ev.testo ?? ''));
  } else if (ev.t === 'fine') {
    fineSessione(s, ev);
  }
}

async function domandaAppunti(testo) {
  if (dialoghiInAttesa !== 0) return;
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

function chiedeSegreto(e, m) {
  if (e.codice === 'serve_password') return true;
  if (e.codice === 'accesso_negato') return m.authMethod === 'password';
  if (e.codice === 'chiave') return /encrypt|passphrase/i.test(e.dettaglio || '');
  return false;
}

export async function conDomande(m, misure, tentativo) {
  const accettate = {};
  let segreto = null;
  let chiesta = false;
  for (;;) {
    try {
      return await tentativo({ macchina: m.id, ...misure, accettate, segreto });
    } catch (e) {
      const codice = e && typeof e === 'object' ? e.codice : null;
      if (codice === 'host_sconosciuto') {
        const nota = e.salto ? t('impronteSalto') : '';
        const altro = Array.isArray(e.noti) && e.noti.length > 0;
        const extra = el('p', { class: 'codice' }, e.impronta);
        const si = altro
          ? await conferma(t('impronteAltroTitolo'), t('impronteAltroTesto', e.host, nota, e.noti.join(', '), e.tipo),
            { si: t('fidatiAltro'), pericolo: true, extra })
          : await conferma(t('impronteTitolo'), t('impronteTesto', e.host, nota), { si: t('fidati'), extra });
        if (!si) return null;
        accettate[e.host] = e.impronta;
      } else if (codice === 'chiave_cambiata') {
        const extra = el('div', {}, el('p', {}, t('cambiataNuova')), el('p', { class: 'codice' }, e.impronta));
        const si = await conferma(t('cambiataTitolo'), t('cambiataTesto', e.host), { si: t('dimentica'), pericolo: true, extra });
        if (!si) return null;
        const due = e.host.lastIndexOf(':');
        await invoca('host_dimentica', { host: e.host.slice(0, due), porta: Number(e.host.slice(due + 1)) });
        await ricarica();
      } else if (!chiesta && chiedeSegreto(e, m)) {
        const passphrase = codice === 'chiave';
        const titolo = passphrase ? t('servePassphrase') : t('servePassword', `${m.username}@${m.host}`);
        const valori = await modulo(titolo,
          [{ k: 's', tipo: 'password', etichetta: passphrase ? t('servePassphrase') : t('password'), aiuto: t('ricorda') }],
          { si: t('ok') });
        if (valori === null) return null;
        segreto = valori.s;
        chiesta = true;
      } else {
        throw e;
      }
    }
  }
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

// ---- start-up ----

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
        : btn(t('chiudi'), () => ponte.finestra.close())),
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
  $('#f-min').addEventListener('click', () => ponte.finestra.minimize());
  $('#f-max').addEventListener('click', () => ponte.finestra.toggleMaximize());
  $('#f-chiudi').addEventListener('click', () => ponte.finestra.close());
  $('#logo').addEventListener('click', () => mostra(null));
  $('#stato-sync').addEventListener('click', () => {
    S.pagina = 'impostazioni';
    mostra(null);
  });
  window.addEventListener('keydown', suTastiera, true);
  document.addEventListener('contextmenu', (e) => {
    if (!(e.target instanceof Element && e.target.closest('input, textarea'))) e.preventDefault();
  });
  scuroSistema.addEventListener('change', () => applicaTema());
  let a;
  try {
    a = await invoca('avvio');
  } catch (e) {
    return;
  }
  impostaLingua(a.lingua || navigator.language);
  document.documentElement.lang = lingua;
  if (a.prove === true) window.__S = S;
  if (a.errore) await schermataErrore(a.errore);
  await ponte.listen('sync', async (ev) => {
    S.erroreSync = ev && ev.payload && ev.payload.errore !== undefined ? ev.payload.errore : null;
    await ricarica();
    disegnaStatoSync();
  });
  await ponte.listen('account', () => aggiornaConto());
  disegnaLato();
  disegnaSchede();
  await ricarica();
  await aggiornaConto();
  if (a.benvenuto === false && !(S.conto && S.conto.utente)) await benvenuto();
}

avvia();

// ---- pages and forms ----
// The pages shown while no tab is active: home with the saved machines and local connections, snippets, keys and
// settings; the add chooser and the forms that save, change and delete the entries.

const NULLO = '\u0000';
const VELOCITA = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600];
const ANTEPRIMA_CHIAVE = 58;

const vuoto = (v) => String(v ?? '').trim() === '';
const portaValida = (p) => Number.isInteger(p) && p >= 1 && p <= 65535;
const erroreModulo = () => testoErrore({ codice: 'modulo' });

export function gruppiNoti() {
  const nomi = [...S.dati.gruppi.map((g) => g.name), ...S.dati.macchine.map((m) => m.group)];
  return [...new Set(nomi.filter((n) => typeof n === 'string' && n !== ''))];
}

export function carta(nome, sottotitolo, sigla, pericolo, apri, azioni = []) {
  return el('div', { class: 'carta' },
    el('button', { type: 'button', class: 'apri', title: sottotitolo, onclick: apri },
      el('span', { class: 'sigla' + (pericolo ? ' pericolo' : '') }, sigla),
      el('span', { class: 'testi' }, el('b', {}, nome), el('small', {}, sottotitolo))),
    el('span', { class: 'azioni' }, azioni));
}

// ---- saving and deleting ----

export async function salvaEd(comando, argomenti) {
  try {
    await invoca(comando, argomenti);
  } catch (e) {
    errore(e);
    return false;
  }
  await ricarica();
  return true;
}

// The save of a form: the form stays open with what was typed until the core takes it; a refusal is shown inside.
async function salvaModulo(comando, argomenti, testoRifiuto = testoErrore) {
  try {
    await invoca(comando, argomenti);
  } catch (e) {
    return testoRifiuto(e);
  }
  await ricarica();
  return null;
}

export async function cancella(comando, id, nome) {
  const si = await conferma(t('elimina'), t('eliminaConferma', nome), { si: t('elimina'), pericolo: true });
  if (si) await salvaEd(comando, { id });
}

// ---- home ----

function trova(q, valori) {
  return q === '' || valori.some((v) => String(v ?? '').toLowerCase().includes(q));
}

function cartaMacchina(m) {
  const sotto = `${m.username}@${m.host}` + (m.port !== 22 ? `:${m.port}` : '');
  return carta(m.name, sotto, 'SSH', false, () => apriSsh(m), [
    btn(t('file'), () => apriFile(m), 'piccolo'),
    btn(t('modifica'), () => moduloMacchina(m), 'piccolo'),
  ]);
}

function cartaLocale(c) {
  const telnet = c.protocollo === 'telnet';
  const sotto = telnet ? `${c.host}:${c.port}` : `${c.percorso} ${c.velocita}`;
  return carta(c.name, sotto, telnet ? 'TEL' : 'COM', telnet, () => apriLocale(c), [
    btn(t('modifica'), () => (telnet ? moduloTelnet(c) : moduloSeriale(c)), 'piccolo'),
  ]);
}

function suCerca(e) {
  S.cerca = e.target.value;
  const caret = e.target.selectionStart;
  disegnaPagina();
  const campo = $('#pagina input[type=search]');
  campo.focus();
  campo.setSelectionRange(caret, caret);
}

function paginaHome() {
  const q = S.cerca.toLowerCase();
  const macchine = S.dati.macchine.filter((m) =>
    S.filtro !== NULLO && (S.filtro === null || S.filtro === m.group) && trova(q, [m.name, m.host, m.username]));
  const locali = S.dati.locali.filter((c) =>
    (S.filtro === null || S.filtro === NULLO) && trova(q, [c.name, c.host, c.percorso]));
  const carte = [...macchine.map(cartaMacchina), ...locali.map(cartaLocale)];
  const filtro = (testo, valore) => btn(testo, () => {
    S.filtro = valore;
    disegnaPagina();
  }, 'piccolo');
  const filtri = [[t('tutti'), null], ...gruppiNoti().map((g) => [g, g])];
  if (S.dati.locali.length) filtri.push([t('soloQui'), NULLO]);
  return [
    el('div', { class: 'testa' },
      el('h1', {}, t('home')),
      el('input', { type: 'search', placeholder: t('cerca'), 'aria-label': t('cerca'), value: S.cerca, oninput: suCerca }),
      el('span', { class: 'spazio' }),
      btn('+ ' + t('aggiungi'), () => scegliProtocollo(), 'primario')),
    el('div', { class: 'filtri' }, filtri.map(([testo, valore]) => {
      const b = filtro(testo, valore);
      b.setAttribute('aria-pressed', String(S.filtro === valore));
      return b;
    })),
    carte.length ? el('div', { class: 'griglia' }, carte) : el('div', { class: 'vuoto' }, t('nessunaMacchina')),
  ];
}

// ---- add chooser and forms ----

const SCELTE = [
  ['ssh', 'SSH', 'nuovaSsh', 'protoSsh', false, () => moduloMacchina()],
  ['telnet', 'TEL', 'nuovaTelnet', 'protoTelnet', true, () => moduloTelnet()],
  ['seriale', 'COM', 'nuovaSeriale', 'protoSeriale', false, () => moduloSeriale()],
];

export async function scegliProtocollo() {
  const scelta = await dialogo((chiudi) => [
    el('h1', {}, t('aggiungiTitolo')),
    el('div', { class: 'scelte' }, SCELTE.map(([id, sigla, nome, sotto, pericolo], i) => {
      const c = carta(t(nome), t(sotto), sigla, pericolo, () => chiudi(i));
      c.dataset.protocollo = id;
      return c;
    })),
    el('div', { class: 'piede' }, btn(t('annulla'), () => chiudi(null))),
  ]);
  if (typeof scelta === 'number') await SCELTE[scelta][5]();
}

function campiMacchina(m, chiavi, salti) {
  return [
    { k: 'name', etichetta: t('nome'), valore: m?.name },
    { k: 'host', etichetta: t('host'), valore: m?.host },
    { k: 'port', etichetta: t('porta'), tipo: 'number', valore: m ? m.port : 22 },
    { k: 'username', etichetta: t('utente'), valore: m?.username },
    { k: 'authMethod', etichetta: t('accesso'), tipo: 'select', valore: m ? m.authMethod : 'password',
      opzioni: [['password', t('metodoPassword')], ['privateKey', t('metodoChiave')], ['none', t('metodoAgent')]] },
    { k: 'password', etichetta: m?.haPassword ? t('passwordLascia') : t('password'), tipo: 'password',
      se: (v) => v.authMethod === 'password' },
    { k: 'sshKeyId', etichetta: t('chiave'), tipo: 'select', valore: m?.sshKeyId ?? '',
      opzioni: [['', t('chiaveNessuna')], ...chiavi], se: (v) => v.authMethod === 'privateKey' },
    { k: 'group', etichetta: t('gruppo'), valore: m ? m.group : 'General', lista: gruppiNoti() },
    { k: 'riserve', etichetta: t('riserve'), tipo: 'area', righe: 2, valore: (m?.fallbackHosts || []).join('\n') },
    { k: 'jumpHostProfileId', etichetta: t('salto'), tipo: 'select', valore: m?.jumpHostProfileId ?? '',
      opzioni: [['', t('saltoNessuno')], ...salti] },
  ];
}

// The password goes only with the password method: one typed before switching to another method is not sent.
function passwordDaInviare(v, m) {
  if (v.authMethod === 'password' && v.password !== '') return v.password;
  return m ? null : '';
}

export function moduloMacchina(m) {
  const chiavi = S.dati.chiavi.map((k) => [k.id, k.name]);
  const salti = S.dati.macchine.filter((x) => !m || x.id !== m.id).map((x) => [x.id, x.name]);
  const controlla = (v) =>
    (vuoto(v.name) || vuoto(v.host) || vuoto(v.username) || !portaValida(v.port) ? erroreModulo() : null);
  const salva = (v) => {
    const { riserve, ...resto } = v;
    const record = {
      ...resto, id: m ? m.id : null, password: passwordDaInviare(v, m),
      fallbackHosts: riserve.split(/\r?\n/).map((r) => r.trim()).filter((r) => r !== ''),
    };
    return salvaModulo('macchina_salva', { m: record });
  };
  return modulo(m ? m.name : t('nuovaSsh'), campiMacchina(m, chiavi, salti), {
    controlla, salva, elimina: m ? () => cancella('macchina_cancella', m.id, m.name) : null,
  });
}

export function moduloTelnet(c) {
  const campi = [
    { k: 'name', etichetta: t('nome'), valore: c?.name },
    { k: 'host', etichetta: t('host'), valore: c?.host },
    { k: 'port', etichetta: t('porta'), tipo: 'number', valore: c ? c.port : 23 },
  ];
  return modulo(c ? c.name : t('nuovaTelnet'), campi, {
    nota: t('soloLocale'),
    controlla: (v) => (vuoto(v.name) || vuoto(v.host) || !portaValida(v.port) ? erroreModulo() : null),
    salva: (v) => salvaModulo('locale_salva', { m: { ...v, id: c ? c.id : null, protocollo: 'telnet' } }),
    elimina: c ? () => cancella('locale_cancella', c.id, c.name) : null,
  });
}

export async function moduloSeriale(c) {
  let porte = [];
  try {
    const r = await invoca('porte_seriali');
    if (Array.isArray(r)) porte = r.map(String);
  } catch (e) {
    porte = [];
  }
  const campi = [
    { k: 'name', etichetta: t('nome'), valore: c?.name },
    { k: 'percorso', etichetta: t('percorsoPorta'), valore: c ? c.percorso : porte[0] ?? '', lista: porte, aiuto: t('portaAMano') },
    { k: 'velocita', etichetta: t('velocita'), tipo: 'number', valore: c ? c.velocita : 115200, lista: VELOCITA },
    { k: 'dati', etichetta: t('bitDati'), tipo: 'select', valore: c ? c.dati : 8, opzioni: [8, 7, 6, 5].map((n) => [n, String(n)]) },
    { k: 'parita', etichetta: t('parita'), tipo: 'select', valore: c ? c.parita : 'nessuna',
      opzioni: [['nessuna', t('paritaNessuna')], ['pari', t('paritaPari')], ['dispari', t('paritaDispari')]] },
    { k: 'stop', etichetta: t('bitStop'), tipo: 'select', valore: c ? c.stop : 1, opzioni: [[1, '1'], [2, '2']] },
    { k: 'flusso', etichetta: t('flusso'), tipo: 'select', valore: c ? c.flusso : 'nessuno',
      opzioni: [['nessuno', t('flussoNessuno')], ['rtscts', 'RTS/CTS'], ['xonxoff', 'XON/XOFF']] },
  ];
  const velocitaValida = (n) => Number.isFinite(n) && n >= 50 && n <= 12000000;
  return modulo(c ? c.name : t('nuovaSeriale'), campi, {
    nota: t('soloLocale'),
    controlla: (v) => (vuoto(v.name) || vuoto(v.percorso) || !velocitaValida(v.velocita) ? erroreModulo() : null),
    salva: (v) => salvaModulo('locale_salva', {
      m: { ...v, dati: Number(v.dati), stop: Number(v.stop), id: c ? c.id : null, protocollo: 'seriale' },
    }),
    elimina: c ? () => cancella('locale_cancella', c.id, c.name) : null,
  });
}

// ---- snippets ----

function moduloSnippet(s) {
  const campi = [
    { k: 'name', etichetta: t('nome'), valore: s?.name },
    { k: 'command', etichetta: t('comando'), tipo: 'area', righe: 6, valore: s?.command },
  ];
  return modulo(s ? s.name : t('nuovoSnippet'), campi, {
    controlla: (v) => (vuoto(v.name) || vuoto(v.command) ? erroreModulo() : null),
    salva: (v) => salvaModulo('snippet_salva', {
      m: { name: v.name, command: v.command, id: s ? s.id : null, group: s ? s.group ?? null : null },
    }),
  });
}

const ultimaViva = () => [...S.schede].reverse().find((s) => s.sessione);

export async function eseguiSnippet(sn) {
  const bersaglio = ultimaViva();
  if (!bersaglio) return avviso(t('serveSessione'), true);
  const si = await conferma(t('esegui'), t('eseguiDove', sn.name, bersaglio.titoloBase),
    { si: t('esegui'), pericolo: !bersaglio.macchina });
  if (!si) return;
  if (!bersaglio.sessione || !S.schede.includes(bersaglio)) return avviso(t('serveSessione'), true);
  mostra(bersaglio.id);
  invoca('term_scrivi', { id: bersaglio.sessione, testo: sn.command + '\r' }).catch(errore);
}

function paginaSnippet() {
  const voci = S.dati.snippet.map((s) =>
    el('div', { class: 'voce' },
      el('div', { class: 'testi' }, el('b', {}, s.name), el('div', { class: 'mono tenue' }, s.command)),
      btn(t('esegui'), () => eseguiSnippet(s), 'piccolo'),
      btn(t('modifica'), () => moduloSnippet(s), 'piccolo'),
      btn(t('elimina'), () => cancella('snippet_cancella', s.id, s.name), 'piccolo pericolo')));
  return [
    el('div', { class: 'testa' },
      el('h1', {}, t('snippet')), el('span', { class: 'spazio' }),
      btn('+ ' + t('nuovoSnippet'), () => moduloSnippet(), 'primario')),
    voci.length ? el('div', { class: 'riquadro' }, voci) : el('div', { class: 'vuoto' }, t('nessunoSnippet')),
  ];
}

// ---- keys ----

async function copiaPubblica(k) {
  try {
    await invoca('appunti_scrivi', { testo: k.publicKeyOpenSSH });
  } catch (e) {
    return;
  }
  avviso(t('copiato'));
}

function generaChiave() {
  return modulo(t('generaChiave'), [{ k: 'nome', etichetta: t('nome') }], {
    controlla: (v) => (vuoto(v.nome) ? erroreModulo() : null),
    salva: (v) => salvaModulo('chiave_genera', { nome: v.nome }),
  });
}

// A key refused for want of a passphrase asks for one: the form stays with its text, the passphrase field focused.
function importaChiave() {
  return modulo(t('importaChiave'), [
    { k: 'nome', etichetta: t('nome') },
    { k: 'testo', etichetta: t('chiavePrivata'), tipo: 'area', righe: 7 },
    { k: 'passphrase', etichetta: t('passphrase'), tipo: 'password' },
  ], {
    controlla: (v) => (vuoto(v.nome) || vuoto(v.testo) ? erroreModulo() : null),
    salva: (v, campo) => {
      const passphrase = v.passphrase === '' ? null : v.passphrase;
      return salvaModulo('chiave_importa', { nome: v.nome, testo: v.testo, passphrase }, (e) => {
        if (passphrase === null && e?.codice === 'chiave' && /encrypted/i.test(e.dettaglio || '')) campo('passphrase').focus();
        return testoErrore(e);
      });
    },
  });
}

function paginaChiavi() {
  const voci = S.dati.chiavi.map((k) =>
    el('div', { class: 'voce' },
      el('div', { class: 'testi' },
        el('div', {}, el('b', {}, k.name), ' ', el('span', { class: 'mono tenue' }, k.keyType)),
        el('div', { class: 'mono tenue' }, String(k.publicKeyOpenSSH ?? '').slice(0, ANTEPRIMA_CHIAVE) + '…')),
      btn(t('copiaPubblica'), () => copiaPubblica(k), 'piccolo'),
      btn(t('elimina'), () => cancella('chiave_cancella', k.id, k.name), 'piccolo pericolo')));
  return [
    el('div', { class: 'testa' },
      el('h1', {}, t('chiavi')), el('span', { class: 'spazio' }),
      btn(t('importaChiave'), () => importaChiave()),
      btn('+ ' + t('generaChiave'), () => generaChiave(), 'primario')),
    voci.length ? el('div', { class: 'riquadro' }, voci) : el('div', { class: 'vuoto' }, t('nessunaChiave')),
  ];
}

// ---- settings ----

function aspetto() {
  const modo = S.dati.tema || 'system';
  const accento = presetAccento(S.dati.accento).id;
  const scuro = document.documentElement.dataset.theme === 'dark';
  return el('div', { class: 'riquadro' },
    el('h2', {}, t('aspetto')),
    el('div', { class: 'riga' },
      el('span', { class: 'tenue' }, t('tema')),
      [['system', 'temaSistema'], ['light', 'temaChiaro'], ['dark', 'temaScuro']].map(([v, k]) => {
        const b = btn(t(k), () => preferenza('app.themeMode', v), 'piccolo');
        b.setAttribute('aria-pressed', String(modo === v));
        b.dataset.tema = v;
        return b;
      })),
    el('div', { class: 'riga' },
      el('div', { class: 'tavolozza' }, ACCENTI.map((a) =>
        el('button', {
          type: 'button', class: 'colore', title: a.nome, 'aria-label': a.nome, 'aria-pressed': String(a.id === accento),
          'data-accento': a.id, style: `background:${scuro ? a.scuro.accento : a.chiaro.accento}`,
          onclick: () => preferenza('app.accento', a.id),
        })))),
    el('p', { class: 'riga tenue' }, t('lingua')));
}

function hostNoti() {
  const voci = S.dati.hostNoti.map((h) => {
    const nome = `${h.host}:${h.port}`;
    const dimentica = async () => {
      if (await conferma(t('dimentica'), nome, { si: t('dimentica'), pericolo: true })) {
        await salvaEd('host_dimentica', { host: h.host, porta: h.port });
      }
    };
    return el('div', { class: 'voce' },
      el('div', { class: 'testi' },
        el('div', {}, el('b', {}, nome), ' ', el('span', { class: 'mono tenue' }, h.keyType)),
        el('div', { class: 'mono tenue' }, h.fingerprint)),
      btn(t('dimentica'), dimentica, 'piccolo pericolo'));
  });
  return el('div', { class: 'riquadro' },
    el('h2', {}, t('hostNoti')),
    voci.length ? voci : el('p', { class: 'tenue' }, t('nessunHost')));
}

function paginaImpostazioni() {
  return [
    el('div', { class: 'testa' }, el('h1', {}, t('impostazioni'))),
    el('div', { class: 'riquadro', id: 'riquadro-account' }, riquadroAccount()),
    aspetto(),
    hostNoti(),
  ];
}

// ---- navigation ----

const PAGINE = [['home', paginaHome], ['snippet', paginaSnippet], ['chiavi', paginaChiavi], ['impostazioni', paginaImpostazioni]];

export function disegnaLato() {
  $('#lato').replaceChildren(...PAGINE.map(([p]) =>
    el('button', {
      type: 'button', 'aria-current': S.pagina === p ? 'page' : null,
      onclick: () => {
        S.pagina = p;
        mostra(null);
      },
    }, t(p))));
}

export function disegnaPagina() {
  disegnaLato();
  const voce = PAGINE.find(([p]) => p === S.pagina) || PAGINE[0];
  $('#pagina').replaceChildren(...voce[1]().flat().filter((x) => x !== null && x !== undefined && x !== false));
}

// ---- the file tab ----
// The file tab: the remote files of one SSH machine over its own SFTP handle, one folder at a time, with
// downloads to and uploads from this computer through the system's dialogs, a progress bar and a cancel button.

// A transfer id fits the core's 32-bit ids.
const idTrasferimento = () => nuovoId() % 2147483647;

const segnaposto = (testo) => el('div', { class: 'vuoto' }, testo);

// The check of a new name: not empty once trimmed, and no "/".
function controllaNome(valori) {
  const n = valori.n.trim();
  return n === '' || valori.n.includes('/') ? testoErrore({ codice: 'modulo' }) : null;
}

export async function apriFile(m) {
  const b = { cartella: '/' };
  b.percorso = el('input', {
    class: 'percorso', spellcheck: 'false', autocomplete: 'off', 'aria-label': t('file'),
    onkeydown: (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      elenca(b, b.percorso.value.trim() || '/');
    },
  });
  b.corpo = el('div', { class: 'file' });
  b.barra = el('div', { class: 'trasferimento', hidden: true });
  const strumenti = el('div', { class: 'strumenti' },
    btn(t('su'), () => elenca(b, genitore(b.cartella)), 'piccolo'),
    b.percorso,
    btn(t('aggiorna'), () => elenca(b, b.cartella), 'piccolo'),
    btn(t('nuovaCartella'), () => nuovaCartella(b), 'piccolo'),
    btn(t('carica'), () => carica(b), 'piccolo primario'));
  b.s = nuovaScheda(`${t('file')}: ${m.name}`, el('section', { class: 'sessione' }, strumenti, b.corpo, b.barra));
  b.corpo.replaceChildren(segnaposto(t('collegamento')));
  let aperto;
  try {
    aperto = await conDomande(m, {}, (richiesta) => invoca('sftp_apri', { richiesta }));
  } catch (e) {
    errore(e);
    b.s.chiusa = true;
    disegnaSchede();
    b.corpo.replaceChildren(segnaposto(testoErrore(e)));
    return;
  }
  if (aperto === null) return chiudiScheda(b.s.id);
  if (!S.schede.includes(b.s)) {
    invoca('sftp_chiudi', { id: aperto.id }).catch(() => {});
    return;
  }
  b.s.sftp = aperto.id;
  b.s.vivo = true;
  disegnaSchede();
  await elenca(b, aperto.casa);
}

async function elenca(b, c) {
  let voci;
  try {
    voci = await invoca('sftp_elenca', { id: b.s.sftp, cartella: c });
  } catch (e) {
    return errore(e);
  }
  b.cartella = c;
  b.percorso.value = c;
  b.percorso.scrollLeft = b.percorso.scrollWidth;
  const testa = el('tr', {}, [t('nome'), t('dimensione'), t('modificato'), t('permessi'), ''].map((x) => el('th', {}, x)));
  const tabella = el('table', {}, el('thead', {}, testa), el('tbody', {}, voci.map((v) => riga(b, v))));
  b.corpo.replaceChildren(tabella, ...(voci.length === 0 ? [segnaposto(t('cartellaVuota'))] : []));
  b.corpo.scrollTop = 0;
}

function riga(b, v) {
  const percorso = unisci(b.cartella, v.nome);
  const nome = v.cartella ? btn(v.nome + '/', () => elenca(b, percorso), 'piano') : v.nome;
  return el('tr', {},
    el('td', { class: 'nome', title: v.nome }, nome),
    el('td', { class: 'mono' }, v.cartella ? '' : misura(v.dimensione)),
    el('td', {}, dataFile(v.modificato)),
    el('td', { class: 'mono' }, permessi(v.permessi)),
    el('td', {}, el('span', { class: 'azioni' },
      v.cartella ? null : btn(t('scarica'), () => scarica(b, percorso, v.nome), 'piccolo'),
      btn(t('rinomina'), () => rinomina(b, percorso, v.nome), 'piccolo'),
      btn(t('elimina'), () => elimina(b, percorso, v), 'piccolo pericolo'))));
}

// Runs one command of the tab; a success lists the current folder again.
async function eRicarica(b, lavoro) {
  try {
    await lavoro();
  } catch (e) {
    return errore(e);
  }
  await elenca(b, b.cartella);
}

async function nuovaCartella(b) {
  const valori = await modulo(t('nuovaCartella'), [{ k: 'n', etichetta: t('nome') }], { controlla: controllaNome });
  if (valori === null) return;
  await eRicarica(b, () => invoca('sftp_crea_cartella', { id: b.s.sftp, percorso: unisci(b.cartella, valori.n.trim()) }));
}

async function rinomina(b, percorso, nome) {
  const valori = await modulo(t('rinomina'), [{ k: 'n', etichetta: t('nomeNuovo'), valore: nome }], { controlla: controllaNome });
  if (valori === null) return;
  await eRicarica(b, () => invoca('sftp_rinomina', { id: b.s.sftp, da: percorso, a: unisci(b.cartella, valori.n.trim()) }));
}

async function elimina(b, percorso, v) {
  const si = await conferma(t('elimina'), t('eliminaConferma', v.nome), { si: t('elimina'), pericolo: true });
  if (!si) return;
  await eRicarica(b, () => invoca('sftp_elimina', { id: b.s.sftp, percorso, cartella: v.cartella }));
}

// One transfer with the bar: the bytes done, a progress bar and the cancel button of this transfer.
async function trasferisci(b, avvia, trasferimento = idTrasferimento()) {
  const testo = el('span', { class: 'mono' }, t('trasferimento'));
  const barra = el('progress', { max: 1, value: 0 });
  b.barra.replaceChildren(testo, barra,
    btn(t('annulla'), () => { invoca('sftp_annulla', { trasferimento }).catch(() => {}); }, 'piccolo'));
  b.barra.hidden = false;
  const canale = new ponte.Channel((a) => {
    if (!a || typeof a.fatti !== 'number') return;
    const totale = typeof a.totale === 'number' && a.totale !== 0 ? a.totale : null;
    testo.textContent = totale === null ? misura(a.fatti) : `${misura(a.fatti)} / ${misura(totale)}`;
    if (totale !== null) barra.value = a.fatti / totale;
  });
  try {
    return await avvia(trasferimento, canale);
  } catch (e) {
    const codice = e && typeof e === 'object' ? e.codice : null;
    if (codice === 'collegamento') throw Object.assign(e, { trasferimento });
    if (codice === 'annullato') avviso(testoErrore(e));
    else errore(e);
    return null;
  } finally {
    b.barra.hidden = true;
  }
}

async function scarica(b, remoto, nome) {
  const locale = await trasferisci(b, (trasferimento, canale) =>
    invoca('sftp_scarica', { id: b.s.sftp, trasferimento, remoto, nome, canale }));
  if (typeof locale === 'string' && locale !== '') avviso(t('scaricato', locale));
}

const caricaCon = (b, segui) => (trasferimento, canale) =>
  invoca('sftp_carica', { id: b.s.sftp, trasferimento, cartella: b.cartella, segui, canale });

async function carica(b) {
  let n;
  try {
    n = await trasferisci(b, caricaCon(b, false));
  } catch (e) {
    n = await chiediCollegamenti(b, e);
  }
  if (typeof n === 'number' && n !== 0) {
    avviso(t('caricati', n));
    await elenca(b, b.cartella);
  }
}

// Some chosen names are symbolic links in the folder: writing through them needs the user's consent.
async function chiediCollegamenti(b, e) {
  const righe = String(e.dettaglio ?? '').split('\n');
  const extra = el('div', {}, righe.map((r) => el('p', { class: 'codice' }, r)));
  const si = await conferma(t('collegamentoTitolo'), t('collegamentoTesto'),
    { si: t('collegamentoScrivi'), pericolo: true, extra });
  if (!si) {
    await invoca('sftp_annulla', { trasferimento: e.trasferimento }).catch(() => {});
    return null;
  }
  try {
    return await trasferisci(b, caricaCon(b, true), e.trasferimento);
  } catch (ancora) {
    errore(ancora);
    return null;
  }
}
