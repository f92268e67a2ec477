// The sync server's memory against signed-in clients that send large bodies or do not read large answers, on one
// storage: what such a request costs at its peak, what stays once it is over, and that the answers stay whole and
// byte for byte what they were. Each case runs on an instance of its own, so that one case's peak is not another's.
//   node servizio_memoria.mjs BINARY sqlite:DIR/x.db | postgresql:CONNINFO
import {
  postgres, sanitizzato, attendi, avvia_server, ferma, chiedi, con_cassaforte, b64, sigillo, esegui_casi,
  accettate, finche, memoria, azzera_picco, a_riposo, lettore_fermo, record,
} from './servizio_aiuti.mjs';
import assert from 'node:assert/strict';

const MIB = 1 << 20;

// --- tools ---------------------------------------------------------------------------------------------------
async function risponde(server, u) {
  assert.equal(server.figlio.exitCode, null, 'the server has exited');
  const r = await chiedi(server, 'GET', '/v1/dispositivi', { token: u.token, dispositivo: u.dispositivo });
  assert.equal(r.stato, 200, r.testo);
}

// An upload of `carica` whose unknown member "x" holds `ignoto`, the whole under the upload's cap.
const caricamento_con = (ignoto, carica = '[]') =>
  `{"x":${ignoto},"carica":${carica},"contatore_atteso":0,"indice":{"contatore":1,"sigillo":${JSON.stringify(sigillo())}}}`;

// --- the cases -----------------------------------------------------------------------------------------------
const casi = [];
const caso = (nome, fn) => casi.push({ nome, fn });

caso('uploads whose unknown member holds millions of values peak under twice their size and leave nothing', async () => {
  const s = await avvia_server();
  const u = await con_cassaforte(s);
  await risponde(s, u);
  const quiete = await a_riposo(s);
  // Eleven million empty objects made the server peak at 1,058 MiB, and each of five such uploads left some 700
  // MiB more resident than the one before.
  const ignoti = [
    ...Array(5).fill(() => `[${Array(11_000_000).fill('{}').join(',')}]`),
    () => `[${Array(11_000_000).fill('[]').join(',')}]`,
    () => `{${Array.from({ length: 350_000 }, (_, i) => `"una chiave che non si conosce ${String(i).padStart(8, '0')}":[1,"a"]`).join(',')}}`,
    () => `[${Array(1_700_000).fill('"\\u00e9 un testo"').join(',')}]`,
  ];
  for (const genera of ignoti) {
    const ignoto = genera();
    const corpo = caricamento_con(ignoto);
    const dimensione = Buffer.byteLength(corpo) / MIB;
    assert.ok(dimensione < 33, `${dimensione} MiB is past the upload's cap`);
    azzera_picco(s);
    const r = await chiedi(s, 'POST', '/v1/sincronizza', { token: u.token, dispositivo: u.dispositivo, corpo });
    assert.ok([200, 409].includes(r.stato), `${r.stato} ${r.testo}`);
    const { picco } = memoria(s);
    if (!sanitizzato) {
      assert.ok(picco - quiete <= 2 * dimensione,
        `a ${dimensione.toFixed(1)} MiB body (${ignoto.slice(0, 12)}...) peaked ${(picco - quiete).toFixed(1)} MiB above idle`);
    }
  }
  const dopo = await a_riposo(s);
  if (!sanitizzato) assert.ok(dopo - quiete <= 32, `resident memory stayed ${(dopo - quiete).toFixed(1)} MiB above idle`);
  await risponde(s, u);
  await ferma(s);
});

// `n` records of 256 KiB of sealed text each, uploaded into the account's vault: answers them.
async function con_record_grandi(s, u, n) {
  const carica = Array.from({ length: n }, (_, i) => ({ cancellato: false, doc_id: `d${i}`, rev: 1,
    sigillo: { nonce: b64(24), testo: b64(192 * 1024) } }));
  const su = await chiedi(s, 'POST', '/v1/sincronizza', { token: u.token, dispositivo: u.dispositivo,
    corpo: caricamento_con('null', JSON.stringify(carica)) });
  assert.equal(su.stato, 200, su.testo);
  return carica;
}

caso('forty readers of a 28 MiB snapshot that do not read keep the server under 128 MiB; the answer stays whole', async () => {
  const s = await avvia_server();
  const u = await con_cassaforte(s);
  const carica = await con_record_grandi(s, u, 112);
  // The answer as a reader that keeps up gets it, head and body.
  const intero = lettore_fermo(s, u);
  intero.leggi();
  const atteso = await intero.tutto;
  const testa = atteso.subarray(0, atteso.indexOf('\r\n\r\n') + 4).toString('latin1');
  const corpo = atteso.subarray(testa.length);
  assert.ok(corpo.length > 28 * MIB, `a snapshot of ${corpo.length} bytes`);
  assert.equal(testa, 'HTTP/1.1 200 OK\r\nServer: tessivar-sync\r\nCache-Control: no-store\r\n'
    + `Content-Type: application/json\r\nConnection: close\r\nContent-Length: ${corpo.length}\r\n\r\n`);
  assert.deepEqual(JSON.parse(corpo).record.map((r) => r.doc_id).sort(), carica.map((r) => r.doc_id).sort());
  // The goal is for SQLite, idle at some 16 MiB; PostgreSQL's connections keep the idle server at some 45 MiB, so
  // there the same room is given above its idle level.
  const quiete = await a_riposo(s);
  const tetto = postgres ? quiete + 112 : 128;
  azzera_picco(s);  // the upload's own peak is another matter

  // Before, each reader held its own text and a copy of it: 2.4 GB for forty.
  const fermi = Array.from({ length: 40 }, () => lettore_fermo(s, u));
  let picco = 0;
  let tutti = false;
  const arrivati = Promise.all(fermi.map((f) => f.primi)).then(() => { tutti = true; });
  while (!tutti) {
    picco = Math.max(picco, memoria(s).picco);
    if (!sanitizzato) assert.ok(picco < tetto, `the server reached ${picco.toFixed(1)} MiB (idle ${quiete.toFixed(1)})`);
    await Promise.race([arrivati, attendi(50)]);
  }
  picco = Math.max(picco, memoria(s).picco);
  if (!sanitizzato) assert.ok(picco < tetto, `the server reached ${picco.toFixed(1)} MiB (idle ${quiete.toFixed(1)})`);

  // Meanwhile a reader that keeps up is answered, and a stalled one that reads again gets every byte.
  const accanto = lettore_fermo(s, u);
  accanto.leggi();
  assert.ok((await accanto.tutto).equals(atteso), 'the answer beside the stalled readers differs');
  // The one paused for the shortest time: one paused past the write deadline is closed, as it should be.
  const ultimo = fermi.reduce((a, b) => (b.inizio > a.inizio ? b : a));
  ultimo.leggi();
  assert.ok((await ultimo.tutto).equals(atteso), 'the answer of a reader that paused differs');
  await risponde(s, u);

  // Those that never read again are closed by the write deadline.
  await finche(() => accettate(s) === 0, 120000, 'the stalled readers closed');
  for (const f of fermi) f.chiudi();
  await risponde(s, u);
  await ferma(s);
});

caso('with no temporary folder, stalled readers of ever new snapshots stay within the memory budget; past it, 503', async () => {
  const BILANCIO = 64;  // MiB: an account's share holds one of these snapshots (each a little over 16 MiB)
  const s = await avvia_server(['--memoria-richieste', String(BILANCIO)],
    { ambiente: { TMPDIR: `/nonexistent-${process.pid}/tmp` } });
  const u = await con_cassaforte(s);
  await con_record_grandi(s, u, 64);  // a 16 MiB snapshot, more than a stalled reader's socket takes
  const intero = lettore_fermo(s, u);
  intero.leggi();
  assert.ok((await intero.tutto).length > 16 * MIB);
  const quiete = await a_riposo(s);
  azzera_picco(s);
  // Before, each reader held its own text in memory for as long as it stalled, whatever the budget.
  const fermi = [];
  for (let contatore = 1; contatore <= 10; contatore += 1) {
    // A new state of the vault each time: one more small record.
    const r = await chiedi(s, 'POST', '/v1/sincronizza', { token: u.token, dispositivo: u.dispositivo,
      corpo: { carica: [record(`n${contatore}`)], contatore_atteso: contatore,
        indice: { contatore: contatore + 1, sigillo: sigillo() } } });
    assert.equal(r.stato, 200, r.testo);
    const f = lettore_fermo(s, u);
    fermi.push(f);
    await f.primi;
  }
  const picco = memoria(s).picco;
  const stati = fermi.map((f) => f.stato());
  assert.ok(stati.every((st) => st === 200 || st === 503), JSON.stringify(stati));
  assert.ok(stati.includes(200) && stati.includes(503), JSON.stringify(stati));
  if (!sanitizzato) {
    assert.ok(picco - quiete <= BILANCIO, `peak ${(picco - quiete).toFixed(1)} MiB above idle ${quiete.toFixed(1)}`);
  }
  for (const f of fermi) f.chiudi();
  await risponde(s, u);
  await ferma(s);
});

await esegui_casi(casi);
