// The page frame: start-up, state, element builders, notices, the one-at-a-time dialog queue, tabs and shortcuts;
// the look (theme and accent); terminal tabs with their connection questions.
import { t, testoErrore, impostaLingua, lingua } from './lingue.js';
import { presetAccento } from './accenti.js';
import { Schermo } from './terminale.js';
import { disegnaLato, disegnaPagina } from './pagine.js';
import { apriFile } from './file.js';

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
}

export function disegnaStatoSync() {
  const pill = $('#stato-sync');
  const conto = S.conto;
  let testo = t('syncFuori');
  let classe = 'pillola';
  if (conto && conto.utente) {
    if (S.erroreSync) {
      testo = t('syncErrore');
      classe += ' male';
    } else if (conto.stato === 'pronta') {
      testo = t('syncOk');
      classe += ' ok';
    } else {
      testo = t('syncBloccata');
    }
  }
  pill.className = classe;
  pill.textContent = testo;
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

// The file browser tab.
export { apriFile };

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

function suMessaggio(s, m) {
  const buf = m instanceof ArrayBuffer ? m : new Uint8Array(m).buffer;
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
