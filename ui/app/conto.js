// The account box of the settings page and the sync pill of the title bar: sign-in, the vault's states and the
// buttons that move them on, the recovery code, the devices, signing out.
import { t, testoErrore } from '../lingue.js';
import { invoca } from './ponte.js';
import { $, el, btn } from './dom.js';
import { avviso, errore, dialogo, conferma, modulo } from './dialoghi.js';
import { S, ricarica, disegnaPagina } from './stato.js';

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

async function creaCassaforte() {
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

async function togliDati() {
  if (!(await conferma(t('togliDati'), t('togliConferma'), { si: t('togliDati'), pericolo: true }))) return;
  try {
    await invoca('dati_altro_account_cancella', { forza: false });
  } catch (e) {
    if (!e || e.codice !== 'sync_non_inviati') throw e;
    if (!(await conferma(t('togliDati'), t('togliNonInviati'), { si: t('togliComunque'), pericolo: true }))) return;
    await invoca('dati_altro_account_cancella', { forza: true });
  }
}

async function sincronizza() {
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

async function mostraDispositivi() {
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

async function esci() {
  if (!(await conferma(t('esci'), t('esciConferma'), { si: t('esci'), pericolo: true }))) return;
  try {
    await invoca('account_esci');
  } catch (e) {
    errore(e);
  }
  await aggiornaConto();
  await ricarica();
}
