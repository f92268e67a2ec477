// The file tab: the remote files of one SSH machine over its own SFTP handle, one folder at a time, with
// downloads to and uploads from this computer through the system's dialogs, a progress bar and a cancel button.
import { t, testoErrore } from '../lingue.js';
import { misura, dataFile, permessi, genitore, unisci } from './formati.js';
import { invoca, nuovoCanale, lasciaCanale } from './ponte.js';
import { el, btn, nuovoId } from './dom.js';
import { avviso, errore, conferma, modulo } from './dialoghi.js';
import { S } from './stato.js';
import { disegnaSchede, nuovaScheda, chiudiScheda } from './schede.js';
import { conDomande } from './domande.js';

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
  const canale = nuovoCanale((a) => {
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
    lasciaCanale(canale);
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
