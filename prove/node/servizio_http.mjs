// HTTP tests of the sync server tessivar-sync against the real OpenID Connect provider, on one storage.
//   node servizio_http.mjs BINARY sqlite:DIR/x.db
//   node servizio_http.mjs BINARY postgresql:CONNINFO     (adds the two-instance cases)
import {
  postgres, attendi, avvia_server, ferma, admin, binario, archivio, b64, sigillo, buste, record, caricamento, utente, chiedi,
  registra, con_cassaforte, flusso, esegui_casi,
} from './servizio_aiuti.mjs';
import { execFileSync } from 'node:child_process';
import * as crypto from 'node:crypto';
import * as http from 'node:http';
import assert from 'node:assert/strict';

// --- the cases ---------------------------------------------------------------------------------------------------
const casi = [];
const caso = (nome, fn) => casi.push({ nome, fn });
// Cases that mostly wait: they run beside the others, from the start.
const accanto = [];
const caso_accanto = (nome, fn) => accanto.push({ nome, fn });

if (!postgres) {  // the comment lines do not depend on the storage
  caso_accanto('a quiet stream gets a comment line at least every 30 s and stays open', async (s) => {
    const u = await con_cassaforte(s);
    const f = flusso(s, u);
    let chiuso = false;
    f.finito.then(() => { chiuso = true; });
    await f.pronto;
    assert.equal(f.stato, 200);
    const entro = async (condizione, ms) => {
      for (const fine = Date.now() + ms; !condizione(); await attendi(100)) {
        if (Date.now() > fine || chiuso) return false;
      }
      return true;
    };
    assert.ok(await entro(() => f.commenti.length >= 1, 30000), 'no comment line with the headers');
    assert.ok(await entro(() => f.commenti.length >= 2, 30500), `comment lines ${f.commenti.length}, closed ${chiuso}`);
    assert.ok(f.commenti[1] - f.commenti[0] <= 30000, `${f.commenti[1] - f.commenti[0]} ms between comment lines`);
    assert.deepEqual([f.eventi.length, chiuso], [0, false]);
    f.chiudi();
  });
}

caso('tokens: missing, forged, foreign, an identity token and an expired one all get 401', async (s) => {
  const u = await utente();
  const [h, c, f] = u.token.split('.');
  const contenuto = JSON.parse(Buffer.from(c, 'base64url'));
  const altro = Buffer.from(JSON.stringify({ ...contenuto, sub: 'qualcun-altro' })).toString('base64url');
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const firmato = `${h}.${c}`;
  const straniero = `${firmato}.${crypto.sign('sha256', Buffer.from(firmato), privateKey).toString('base64url')}`;
  // Both pass first, so that a server remembering verified tokens is tried with their look-alikes and past expiry.
  const breve = await utente('breve');
  const corpo = { nome: 'x', piattaforma: 'linux' };
  assert.equal((await chiedi(s, 'POST', '/v1/dispositivi', { token: u.token, corpo })).stato, 201);
  assert.equal((await chiedi(s, 'POST', '/v1/dispositivi', { token: breve.token, corpo })).stato, 201);
  await attendi(2600);
  for (const token of [undefined, 'abc', `${h}.${altro}.${f}`, straniero, u.id_token, breve.token, `${h}.${c}.`]) {
    const r = await chiedi(s, 'POST', '/v1/dispositivi', { token, corpo: { nome: 'x', piattaforma: 'linux' } });
    assert.equal(r.stato, 401, `${token?.slice(0, 12)}: ${r.testo}`);
    assert.equal(r.json.errore, 'token');
  }
  const valido = await chiedi(s, 'POST', '/v1/dispositivi', { token: u.token, corpo: { nome: 'x', piattaforma: 'linux' } });
  assert.equal(valido.stato, 201);
});

caso('an account outside the group gets 403 "gruppo"', async (s) => {
  const u = await utente('esterno');
  const r = await chiedi(s, 'POST', '/v1/dispositivi', { token: u.token, corpo: { nome: 'x', piattaforma: 'linux' } });
  assert.deepEqual([r.stato, r.json], [403, { errore: 'gruppo' }]);
});

caso('devices: registered with a UUID, listed, X-Dispositivo checked, own devices revoked, limit 413', async (s) => {
  const u = await utente();
  const id = await registra(s, u, 'portatile');
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const secondo = await registra(s, u, 'fisso');
  const elenco = await chiedi(s, 'GET', '/v1/dispositivi', { token: u.token, dispositivo: id });
  assert.equal(elenco.stato, 200);
  assert.deepEqual(elenco.json.map((d) => [d.id, d.nome, d.piattaforma, d.revocato_ms]),
    [[id, 'portatile', 'linux', null], [secondo, 'fisso', 'linux', null]]);
  for (const dispositivo of [undefined, crypto.randomUUID()]) {
    const r = await chiedi(s, 'GET', '/v1/dispositivi', { token: u.token, dispositivo });
    assert.deepEqual([r.stato, r.json], [403, { errore: 'dispositivo' }]);
  }
  for (const corpo of ['{"nome":"a","nome":"b","piattaforma":"x"}', '{"nome":"a"}', '[1]', '{"nome":1,"piattaforma":"x"}', '{"nome":"a","piattaforma":"x"} x']) {
    const r = await chiedi(s, 'POST', '/v1/dispositivi', { token: u.token, corpo });
    assert.equal(r.stato, 400, corpo);
  }
  assert.equal((await chiedi(s, 'POST', '/v1/dispositivi', { token: u.token, corpo: { nome: 'x'.repeat(5000), piattaforma: 'x' } })).stato, 413);
  assert.equal((await chiedi(s, 'DELETE', `/v1/dispositivi/${secondo}`, { token: u.token, dispositivo: id })).stato, 204);
  assert.equal((await chiedi(s, 'DELETE', `/v1/dispositivi/${secondo}`, { token: u.token, dispositivo: id })).stato, 204);
  assert.equal((await chiedi(s, 'DELETE', `/v1/dispositivi/${crypto.randomUUID()}`, { token: u.token, dispositivo: id })).stato, 404);
  const dopo = await chiedi(s, 'GET', '/v1/dispositivi', { token: u.token, dispositivo: id });
  assert.ok(dopo.json[1].revocato_ms > 0);
  assert.equal((await chiedi(s, 'GET', '/v1/dispositivi', { token: u.token, dispositivo: secondo })).stato, 403);
  admin('limite-dispositivi', u.nome, '2');
  await registra(s, u, 'terzo');
  const oltre = await chiedi(s, 'POST', '/v1/dispositivi', { token: u.token, corpo: { nome: 'quarto', piattaforma: 'linux' } });
  assert.deepEqual([oltre.stato, oltre.json], [413, { errore: 'dispositivi' }]);
});

caso('vault envelopes: 404 and the empty snapshot, created once, an identical PUT repeats its etag, another one gets 412', async (s) => {
  const u = await utente();
  const d = await registra(s, u);
  const opz = { token: u.token, dispositivo: d };
  assert.deepEqual(await chiedi(s, 'GET', '/v1/cassaforte', opz).then((r) => [r.stato, r.json]), [404, { errore: 'cassaforte' }]);
  assert.deepEqual(await chiedi(s, 'GET', '/v1/fotografia', opz).then((r) => [r.stato, r.json]), [200, { indice: null, record: [] }]);
  const testo = JSON.stringify(buste());
  assert.equal((await chiedi(s, 'PUT', '/v1/cassaforte', { ...opz, corpo: testo })).stato, 428);
  assert.equal((await chiedi(s, 'PUT', '/v1/cassaforte', { ...opz, corpo: '{"formato":1}', intestazioni: { 'if-none-match': '*' } })).stato, 400);
  const prima = await chiedi(s, 'PUT', '/v1/cassaforte', { ...opz, corpo: testo, intestazioni: { 'if-none-match': '*' } });
  assert.equal(prima.stato, 200);
  assert.ok(prima.etag);
  const ancora = await chiedi(s, 'PUT', '/v1/cassaforte', { ...opz, corpo: testo, intestazioni: { 'if-none-match': '*' } });
  assert.deepEqual([ancora.stato, ancora.etag], [200, prima.etag]);
  const diversa = await chiedi(s, 'PUT', '/v1/cassaforte', { ...opz, corpo: buste(), intestazioni: { 'if-none-match': '*' } });
  assert.equal(diversa.stato, 412);
  const letta = await chiedi(s, 'GET', '/v1/cassaforte', opz);
  assert.deepEqual([letta.stato, letta.testo, letta.etag], [200, testo, prima.etag]);
  const foto = await chiedi(s, 'GET', '/v1/fotografia', opz);
  assert.deepEqual([foto.stato, foto.json], [200, { indice: null, record: [] }]);
});

caso('uploads: counter checked, records upserted by doc_id, deletion markers kept, the index replaced', async (s) => {
  const u = await con_cassaforte(s);
  const opz = { token: u.token, dispositivo: u.dispositivo };
  const a = record('a'.repeat(64));
  const b = record('b'.repeat(64));
  const primo = caricamento(0, [b, a]);
  assert.deepEqual(await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo: primo }).then((r) => [r.stato, r.json]), [200, { contatore: 1 }]);
  const vecchio = await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo: caricamento(0, [record('c'.repeat(64))]) });
  assert.deepEqual([vecchio.stato, vecchio.json], [409, { contatore: 1, errore: 'contatore' }]);
  const a2 = record('a'.repeat(64), 2, true);
  const secondo = caricamento(1, [a2]);
  assert.equal((await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo: secondo })).stato, 200);
  const foto = await chiedi(s, 'GET', '/v1/fotografia', opz);
  assert.deepEqual(foto.json, { indice: secondo.indice, record: [a2, b] });
  const [c1, c2] = [record('c'.repeat(64)), record('c'.repeat(64), 2)];  // one doc_id twice: the last one wins
  assert.equal((await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo: caricamento(2, [c2, b, c1]) })).stato, 200);
  assert.deepEqual((await chiedi(s, 'GET', '/v1/fotografia', opz)).json.record, [a2, b, c1]);
  for (const corpo of ['{}', '{"carica":[],"contatore_atteso":1}', JSON.stringify({ ...caricamento(2, []), contatore_atteso: -1 }),
    JSON.stringify({ ...caricamento(3, []), indice: { contatore: 3, sigillo: sigillo() } }),
    // The new counter is the expected one plus one, nothing else: a jump to the top would stop every later upload.
    JSON.stringify({ ...caricamento(3, []), indice: { contatore: 5, sigillo: sigillo() } }),
    JSON.stringify(caricamento(3, [])).replace('"contatore":4', '"contatore":18446744073709551615'),
    JSON.stringify(caricamento(3, [])).replace('"contatore":4', '"contatore":9223372036854775808'),
    JSON.stringify(caricamento(3, [])).replace('"contatore_atteso":3', '"contatore_atteso":9223372036854775807')
      .replace('"contatore":4', '"contatore":9223372036854775808'),
    JSON.stringify(caricamento(3, [{ ...record('d'), sigillo: { nonce: 'not base64', testo: '' } }])),
    '{"carica":[],"carica":[],"contatore_atteso":3,"indice":{"contatore":4,"sigillo":{"nonce":"","testo":""}}}']) {
    assert.equal((await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo })).stato, 400, corpo);
  }
  assert.deepEqual(await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo: caricamento(3, []) }).then((r) => [r.stato, r.json]),
    [200, { contatore: 4 }]);
});

caso('50 concurrent uploads with the same expected counter: exactly one 200, the rest 409 (or 429 past the account\'s bound)', async (s) => {
  const u = await con_cassaforte(s);
  const opz = { token: u.token, dispositivo: u.dispositivo };
  const risposte = await Promise.all(Array.from({ length: 50 }, (_, i) =>
    chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo: caricamento(0, [record(`r${i}`)]) })));
  const stati = risposte.map((r) => r.stato).sort();
  // Past its 8 requests in flight and 8 waiting, an account is told 429: at least 15 of the rest raced for real.
  assert.deepEqual([stati.filter((x) => x === 200).length, stati.filter((x) => x === 409 || x === 429).length], [1, 49]);
  assert.ok(stati.filter((x) => x === 409).length >= 15, `${stati.filter((x) => x === 409).length} answered 409`);
  const foto = await chiedi(s, 'GET', '/v1/fotografia', opz);
  assert.equal(foto.json.record.length, 1);
  assert.equal(foto.json.indice.contatore, 1);
});

caso('uploads of several accounts at one moment are each judged alone; one the database refuses fails alone', async (s) => {
  const conti = await Promise.all(Array.from({ length: 12 }, () => con_cassaforte(s)));
  const [altro_dispositivo, oltre_quota, in_ritardo, rifiutato, ...buoni] = conti;
  admin('quota', oltre_quota.nome, '1000');
  const invio = (u, corpo, dispositivo = u.dispositivo) => chiedi(s, 'POST', '/v1/sincronizza', { token: u.token, dispositivo, corpo });
  // Record ids with a NUL character, sent several times so that some share a group with the others: PostgreSQL's
  // text cannot hold it, SQLite stores it (once: the rest then conflict).
  const nul = Array.from({ length: 10 }, () => invio(rifiutato, caricamento(0, [record('nul\u0000')])));
  const [a, q, r, ...b] = await Promise.all([
    invio(altro_dispositivo, caricamento(0, [record('x')]), in_ritardo.dispositivo),
    invio(oltre_quota, caricamento(0, Array.from({ length: 10 }, (_, i) => record(`q${i}`)))),
    invio(in_ritardo, caricamento(5, [record('x')])),
    ...buoni.map((u, i) => invio(u, caricamento(0, [record(`buono${i}`)]))),
  ]);
  assert.deepEqual([a.stato, a.json], [403, { errore: 'dispositivo' }]);
  assert.deepEqual([q.stato, q.json], [413, { errore: 'quota' }]);
  assert.deepEqual([r.stato, r.json], [409, { contatore: 0, errore: 'contatore' }]);
  const stati_nul = (await Promise.all(nul)).map((x) => x.stato).sort();
  assert.deepEqual(stati_nul, postgres ? Array(10).fill(500) : [200, ...Array(9).fill(409)]);
  assert.deepEqual(b.map((x) => [x.stato, x.json]), buoni.map(() => [200, { contatore: 1 }]));
  for (const [i, u] of buoni.entries()) {
    const foto = await chiedi(s, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo });
    assert.deepEqual([foto.json.indice.contatore, foto.json.record.map((x) => x.doc_id)], [1, [`buono${i}`]]);
  }
  for (const u of [altro_dispositivo, oltre_quota, in_ritardo]) {
    const foto = await chiedi(s, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo });
    assert.deepEqual([foto.json.indice, foto.json.record], [null, []]);
  }
});

caso('account B can neither see nor revoke account A\'s data', async (s) => {
  const a = await con_cassaforte(s);
  await chiedi(s, 'POST', '/v1/sincronizza', { token: a.token, dispositivo: a.dispositivo, corpo: caricamento(0, [record('x')]) });
  const b = await utente();
  const db = await registra(s, b);
  assert.equal((await chiedi(s, 'GET', '/v1/cassaforte', { token: b.token, dispositivo: a.dispositivo })).stato, 403);
  assert.equal((await chiedi(s, 'GET', '/v1/cassaforte', { token: b.token, dispositivo: db })).stato, 404);
  assert.deepEqual(await chiedi(s, 'GET', '/v1/fotografia', { token: b.token, dispositivo: db }).then((r) => [r.stato, r.json]),
    [200, { indice: null, record: [] }]);
  assert.equal((await chiedi(s, 'DELETE', `/v1/dispositivi/${a.dispositivo}`, { token: b.token, dispositivo: db })).stato, 404);
  const elenco = await chiedi(s, 'GET', '/v1/dispositivi', { token: b.token, dispositivo: db });
  assert.deepEqual(elenco.json.map((d) => d.id), [db]);
  assert.equal((await chiedi(s, 'GET', '/v1/dispositivi', { token: a.token, dispositivo: a.dispositivo })).stato, 200);
});

caso('"novita" reaches every stream of the account, with the counter, within one second', async (s) => {
  const u = await con_cassaforte(s);
  const altro = await registra(s, u, 'telefono');
  const f1 = flusso(s, u);
  const f2 = flusso(s, u, altro);
  await Promise.all([f1.pronto, f2.pronto]);
  assert.equal(f1.stato, 200);
  const inizio = Date.now();
  const attese = [f1.prossimo(1000), f2.prossimo(1000)];
  await chiedi(s, 'POST', '/v1/sincronizza', { token: u.token, dispositivo: altro, corpo: caricamento(0, [record('n')]) });
  for (const e of await Promise.all(attese)) {
    assert.deepEqual([e.nome, e.dati], ['novita', { contatore: 1 }]);
    assert.ok(e.ms - inizio < 1000);
  }
  f1.chiudi();
  f2.chiudi();
});

caso('a revoked device gets 403 "dispositivo" and its stream closes', async (s) => {
  const u = await con_cassaforte(s);
  const altro = await registra(s, u, 'telefono');
  const f = flusso(s, u);
  await f.pronto;
  assert.equal((await chiedi(s, 'DELETE', `/v1/dispositivi/${u.dispositivo}`, { token: u.token, dispositivo: altro })).stato, 204);
  await Promise.race([f.finito, attendi(2000).then(() => { throw new Error('stream still open'); })]);
  const r = await chiedi(s, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo });
  assert.deepEqual([r.stato, r.json], [403, { errore: 'dispositivo' }]);
  // Uploads check their device in their own transaction: revoked, another account's, none; a bad body too.
  const estraneo = await con_cassaforte(s);
  for (const [token, dispositivo, corpo] of [[u.token, u.dispositivo, caricamento(0, [record('v')])],
    [u.token, u.dispositivo, '{}'], [estraneo.token, altro, caricamento(0, [record('v')])],
    [u.token, undefined, caricamento(0, [record('v')])]]) {
    const caricato = await chiedi(s, 'POST', '/v1/sincronizza', { token, dispositivo, corpo });
    assert.deepEqual([caricato.stato, caricato.json], [403, { errore: 'dispositivo' }], `${dispositivo} ${corpo}`);
  }
  assert.equal((await chiedi(s, 'GET', '/v1/fotografia', { token: u.token, dispositivo: altro })).json.record.length, 0);
  const negato = flusso(s, u);
  await negato.finito;
  assert.equal(negato.stato, 403);
});

caso('a stream ends when its token expires', async (s) => {
  const u = await utente('breve');
  u.dispositivo = await registra(s, u);
  const inizio = Date.now();
  const f = flusso(s, u);
  await f.pronto;
  assert.equal(f.stato, 200);
  await Promise.race([f.finito, attendi(4000).then(() => { throw new Error('stream outlived its token'); })]);
  assert.ok(Date.now() - inizio < 3500);
});

caso('a body sent after "Expect: 100-continue" is asked for at once', async (s) => {
  const u = await con_cassaforte(s);
  const corpo = JSON.stringify(caricamento(0, Array.from({ length: 20 }, (_, i) => record(`e${i}`))));
  const inizio = Date.now();
  const stato = await new Promise((fatto, fallito) => {
    const req = http.request(`${s.base}/v1/sincronizza`, {
      method: 'POST',
      headers: { authorization: `Bearer ${u.token}`, 'x-dispositivo': u.dispositivo, 'content-type': 'application/json',
        'content-length': Buffer.byteLength(corpo), expect: '100-continue' },
    }, (res) => { res.resume(); res.on('end', () => fatto(res.statusCode)); });
    req.on('continue', () => req.end(corpo));
    req.on('error', fallito);
  });
  assert.equal(stato, 200);
  assert.ok(Date.now() - inizio < 800, `${Date.now() - inizio} ms`);  // libcurl gives up waiting after 1 s
});

caso('quota: an upload or envelopes past it get 413; the operator sets it', async (s) => {
  const u = await con_cassaforte(s);
  admin('quota', u.nome, '2000');
  const opz = { token: u.token, dispositivo: u.dispositivo };
  const grande = caricamento(0, Array.from({ length: 20 }, (_, i) => record(`q${i}`)));
  assert.deepEqual(await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo: grande }).then((r) => [r.stato, r.json]), [413, { errore: 'quota' }]);
  assert.equal((await chiedi(s, 'GET', '/v1/fotografia', opz)).json.record.length, 0);
  assert.equal((await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo: caricamento(0, [record('q')]) })).stato, 200);
  // The earlier indexes the server keeps count too: uploads of nothing but a large index soon reach the quota.
  const stati = [];
  for (let i = 1; i < 12 && !stati.includes(413); i += 1) {
    const corpo = { ...caricamento(i, []), indice: { contatore: i + 1, sigillo: { nonce: b64(24), testo: b64(600) } } };
    stati.push((await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo })).stato);
  }
  assert.ok(stati.length <= 4 && stati.at(-1) === 413, stati.join());
});

caso('operator: delete the vault, replace the envelopes, roll the index back', async (s) => {
  const u = await con_cassaforte(s);
  const opz = { token: u.token, dispositivo: u.dispositivo };
  const prima = await chiedi(s, 'GET', '/v1/cassaforte', opz);
  const uno = caricamento(0, [record('o1')]);
  await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo: uno });
  await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo: caricamento(1, [record('o2')]) });
  admin('riporta-indice', u.nome, '1');
  assert.deepEqual((await chiedi(s, 'GET', '/v1/fotografia', opz)).json.indice, uno.indice);
  execFileSync(binario, ['admin', '--archivio', archivio, 'sostituisci-buste', u.nome, '-'], { input: JSON.stringify(buste()) });
  const dopo = await chiedi(s, 'GET', '/v1/cassaforte', opz);
  assert.notEqual(dopo.etag, prima.etag);
  assert.notEqual(dopo.testo, prima.testo);
  admin('cancella-cassaforte', u.nome);
  assert.equal((await chiedi(s, 'GET', '/v1/cassaforte', opz)).stato, 404);
  const r = await chiedi(s, 'POST', '/v1/sincronizza', { ...opz, corpo: caricamento(1, [record('o3')]) });
  assert.deepEqual([r.stato, r.json], [404, { errore: 'cassaforte' }]);
});

caso('a sign-in older than the server allows gets 401 "login_recente" for device changes', async () => {
  const severo = await avvia_server(['--eta-login-massima', '2']);
  const u = await utente();
  const d = await registra(severo, u);
  await attendi(3100);
  const r = await chiedi(severo, 'POST', '/v1/dispositivi', { token: u.token, corpo: { nome: 'x', piattaforma: 'linux' } });
  assert.deepEqual([r.stato, r.json], [401, { errore: 'login_recente' }]);
  assert.equal((await chiedi(severo, 'DELETE', `/v1/dispositivi/${d}`, { token: u.token, dispositivo: d })).stato, 401);
  assert.equal((await chiedi(severo, 'GET', '/v1/dispositivi', { token: u.token, dispositivo: d })).stato, 200);
  await ferma(severo);
});

caso('too many requests get 429', async () => {
  const lento = await avvia_server(['--richieste-al-secondo', '2']);
  const u = await utente();
  const stati = [];
  for (let i = 0; i < 8; i += 1) stati.push((await chiedi(lento, 'GET', '/v1/dispositivi', { token: u.token, dispositivo: 'x' })).stato);
  assert.ok(stati.includes(429), stati.join());
  assert.equal(stati[0], 403);
  await ferma(lento);
});

caso('unknown paths and methods', async (s) => {
  const u = await utente();
  assert.equal((await chiedi(s, 'GET', '/v2/cassaforte', { token: u.token })).stato, 404);
  assert.equal((await chiedi(s, 'DELETE', '/v1/cassaforte', { token: u.token })).stato, 405);
});

caso('kill -9 during uploads loses no committed upload and leaves none half-applied', async () => {
  const vittima = await avvia_server();
  const u = await con_cassaforte(vittima);
  const opz = { token: u.token, dispositivo: u.dispositivo };
  let confermato = 0;
  const carichi = (async () => {
    for (let i = 0; ; i += 1) {
      const corpo = caricamento(i, Array.from({ length: 5 }, (_, k) => record(`k${i}-${k}`)));
      let r;
      try { r = await chiedi(vittima, 'POST', '/v1/sincronizza', { ...opz, corpo }); } catch { return; }
      if (r.stato !== 200) return;
      confermato = i + 1;
    }
  })();
  // Killed once uploads are being committed, while more are under way.
  for (const fine = Date.now() + 60000; confermato === 0 && Date.now() < fine;) await attendi(20);
  await attendi(200);
  await ferma(vittima, 'SIGKILL');
  await carichi;
  assert.ok(confermato > 0);
  const rinata = await avvia_server();
  const foto = (await chiedi(rinata, 'GET', '/v1/fotografia', opz)).json;
  const contatore = foto.indice.contatore;
  assert.ok(contatore === confermato || contatore === confermato + 1, `${contatore} vs ${confermato}`);
  assert.equal(foto.record.length, 5 * contatore);
  await ferma(rinata);
});

if (postgres) {
  caso('two instances on one database: "novita" crosses within a second, revocation closes streams on the other', async (s) => {
    const seconda = await avvia_server();
    const u = await con_cassaforte(s);
    const altro = await registra(seconda, u, 'telefono');
    const f = flusso(s, u);
    await f.pronto;
    const inizio = Date.now();
    const evento = f.prossimo(1000);
    assert.equal((await chiedi(seconda, 'POST', '/v1/sincronizza', { token: u.token, dispositivo: altro, corpo: caricamento(0, [record('p')]) })).stato, 200);
    const e = await evento;
    assert.deepEqual([e.nome, e.dati], ['novita', { contatore: 1 }]);
    assert.ok(e.ms - inizio < 1000);
    // Announcements that leave together (one notification carries several) reach each account's stream.
    const altri = await Promise.all([con_cassaforte(s), con_cassaforte(s), con_cassaforte(s)]);
    for (const [i, a] of altri.entries()) {  // account i holds counter i
      for (let n = 0; n < i; n += 1) await chiedi(s, 'POST', '/v1/sincronizza', { token: a.token, dispositivo: a.dispositivo, corpo: caricamento(n, []) });
    }
    const flussi = altri.map((a) => flusso(s, a));
    await Promise.all(flussi.map((x) => x.pronto));
    await Promise.all(altri.map((a, i) => chiedi(seconda, 'POST', '/v1/sincronizza', {
      token: a.token, dispositivo: a.dispositivo, corpo: caricamento(i, [record('g')]),
    })));
    // Each stream gets its own account's new counter and no other account's. An announcement of the earlier
    // uploads may come before it or after it: each instance sends its announcements on its own, after the commit.
    const fine = Date.now() + 1000;
    while (!flussi.every((x, i) => x.eventi.some((e) => e.dati.contatore === i + 1)) && Date.now() < fine) await attendi(10);
    assert.deepEqual(flussi.map((x) => Math.max(...x.eventi.map((e) => e.dati.contatore).filter((c) => c !== undefined))), [1, 2, 3]);
    for (const x of flussi) x.chiudi();
    assert.equal((await chiedi(seconda, 'DELETE', `/v1/dispositivi/${u.dispositivo}`, { token: u.token, dispositivo: altro })).stato, 204);
    await Promise.race([f.finito, attendi(2000).then(() => { throw new Error('stream still open'); })]);
    const risposte = await Promise.all(Array.from({ length: 50 }, (_, i) =>
      chiedi(i % 2 ? s : seconda, 'POST', '/v1/sincronizza', { token: u.token, dispositivo: altro, corpo: caricamento(1, [record(`m${i}`)]) })));
    assert.equal(risposte.filter((r) => r.stato === 200).length, 1);
    // Past its requests in flight and waiting on an instance, an account is told 429.
    assert.equal(risposte.filter((r) => r.stato === 409 || r.stato === 429).length, 49);
    assert.ok(risposte.filter((r) => r.stato === 409).length >= 15, 'the instances raced');
    await ferma(seconda);
  });
}

await esegui_casi(casi, accanto);

