// The text tables and their lookups.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TESTI, t, testoErrore, impostaLingua } from '../../../ui/lingue.js';

test('both languages have the same keys in the same order, and the same error codes', () => {
  const chiavi = Object.keys(TESTI.it);
  assert.deepEqual(Object.keys(TESTI.en), chiavi);
  assert.equal(chiavi.filter((k) => k !== 'err').length, 162);
  assert.deepEqual(Object.keys(TESTI.en.err), Object.keys(TESTI.it.err));
  assert.equal(Object.keys(TESTI.it.err).length, 45);
  for (const lingua of ['it', 'en']) {
    for (const [k, v] of Object.entries(TESTI[lingua])) if (k !== 'err') assert.ok(typeof v === 'string' && v !== '', `${lingua}.${k}`);
    for (const [k, v] of Object.entries(TESTI[lingua].err)) assert.ok(typeof v === 'string' && v !== '', `${lingua}.err.${k}`);
  }
});

test('every placeholder of one language is in the other', () => {
  const segnaposto = (s) => [...s.matchAll(/\{\d+\}/g)].map((m) => m[0]).sort().join();
  for (const k of Object.keys(TESTI.it)) if (k !== 'err') assert.equal(segnaposto(TESTI.en[k]), segnaposto(TESTI.it[k]), k);
});

test('the language follows the system code: "it*" is Italian, anything else English', () => {
  for (const [codice, attesa] of [['it', 'it'], ['IT', 'it'], ['it-IT', 'it'], ['it-CH', 'it'], ['en-US', 'en'],
    ['de-DE', 'en'], ['fr', 'en'], ['', 'en'], [undefined, 'en'], [null, 'en']])
    assert.equal(impostaLingua(codice), attesa, String(codice));
});

test('t fills placeholders in any order, once', () => {
  impostaLingua('en');
  const casi = [
    [['syncFatta', 3, 5], 'Synced: 3 received, 5 sent'],
    [['eliminaConferma'], 'Delete “{0}”?'],
    [['chiaveInesistente', 1], 'chiaveInesistente'],
    [['impronteAltroTesto', 'h:22', ' (jump host)', 'ssh-ed25519', 'ecdsa'],
      "A ssh-ed25519 key is already saved for h:22 (jump host), but it now presents a ecdsa key. A server may have several keys, but someone could also be intercepting the connection: compare this fingerprint with the server's before accepting."],
    // A value that itself holds a placeholder is put in as it is.
    [['syncFatta', '{1}', 'x'], 'Synced: {1} received, x sent'],
    [['eseguiDove', 'a{1}b', '{0}'], 'Send “a{1}b” to the tab “{0}”?'],
    [['syncFatta', 7], 'Synced: 7 received, {1} sent'],
  ];
  for (const [argomenti, attesa] of casi) assert.equal(t(...argomenti), attesa, argomenti.join(' '));
  impostaLingua('it');
  assert.equal(t('syncFatta', 3, 5), 'Sincronizzato: 3 ricevuti, 5 inviati');
  assert.equal(t('err'), 'err');
});

test('testoErrore shows the detail only for connection, serial, sign-in and agent failures', () => {
  impostaLingua('en');
  const casi = [
    [{ codice: 'connessione', dettaglio: 'host unreachable' }, 'Connection failed. host unreachable'],
    [{ codice: 'seriale', dettaglio: 'busy' }, 'Serial port unavailable. busy'],
    [{ codice: 'agent', dettaglio: 'no keys' }, 'The SSH agent is unavailable or has no keys. no keys'],
    [{ codice: 'login', dettaglio: '' }, 'Sign-in failed.'],
    [{ codice: 'login' }, 'Sign-in failed.'],
    [{ codice: 'archivio', dettaglio: 'disco: full' }, 'Local archive error.'],
    [{ codice: 'host_sconosciuto', host: 'h:22' }, 'Unexpected error.'],
    [{ codice: 'toString' }, 'Unexpected error.'],
    ['invalid args', 'Unexpected error.'],
    [null, 'Unexpected error.'],
  ];
  for (const [e, attesa] of casi) assert.equal(testoErrore(e), attesa, JSON.stringify(e));
  impostaLingua('it');
  assert.equal(testoErrore({ codice: 'connessione', dettaglio: 'x' }), 'Connessione non riuscita. x');
});
