// The sync server shared fairly between accounts, on one storage: one account doing its worst (stalled and busy
// snapshot readers, slow uploads, large parses) and a crowd without a token must neither stop nor starve the
// others; and a shutdown in any of those states ends in exit status 0.
//   node servizio_equo.mjs BINARY sqlite:DIR/x.db | postgresql:CONNINFO
import {
  sanitizzato, attendi, avvia_server, ferma, chiedi, con_cassaforte, caricamento, record, b64, esegui_casi,
  finche, entro, connetti, flusso, tenute, memoria, azzera_picco, a_riposo, lettore_fermo, accettate, utente, buste,
  file_tenuti,
} from './servizio_aiuti.mjs';
import { execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import assert from 'node:assert/strict';

const MIB = 1 << 20;
const IN_VOLO = 8;  // requests one account may have in flight
// What another account's request may take beside the worst: the goal is a second; a sanitizer slows everything.
const SUBITO = sanitizzato ? 15000 : 5000;

// --- tools ---------------------------------------------------------------------------------------------------
// The status of one request written by hand on a connection of its own that closes after the answer.
function a_mano(server, testo) {
  return new Promise((fatto) => {
    const s = connetti(server);
    let t = '';
    s.then((c) => {
      c.setEncoding('latin1');
      c.on('data', (d) => { t += d; });
      c.on('error', () => {});
      c.on('close', () => fatto(Number(/^HTTP\/1\.1 (\d+) /.exec(t)?.[1] ?? 0)));
      c.write(testo);
    }, () => fatto(0));
  });
}

const testa_di = (metodo, percorso, u, altro = '') => `${metodo} ${percorso} HTTP/1.1\r\nHost: x\r\n`
  + `${u ? `Authorization: Bearer ${u.token}\r\nX-Dispositivo: ${u.dispositivo}\r\n` : ''}${altro}`;

// An upload that announces `lunghezza` bytes, is let in (its "100 Continue" read) and sends one: its socket, the
// status that came (0 while none), and whether it has closed.
async function lenta(server, u, lunghezza = 1000) {
  const c = await connetti(server);
  const l = { c, stato: 0, chiusa: false, risposta: '' };
  c.setEncoding('latin1');
  c.on('error', () => {});
  // A connection the server closes before it answers fails the case at once, saying so.
  l.presa = new Promise((fatto, fallito) => {
    c.on('close', () => {
      l.chiusa = true;
      fallito(new Error(`a slow upload's connection closed before its "100 Continue" (${JSON.stringify(l.risposta.slice(0, 40))})`));
    });
    c.on('data', (d) => {
      l.risposta += d;
      const m = /^HTTP\/1\.1 (\d+) /.exec(l.risposta);
      if (m && m[1] === '100') {
        l.risposta = '';
        c.write('{');
        fatto(true);
      } else if (m && l.risposta.includes('\r\n\r\n')) {
        l.stato = Number(m[1]);
        fatto(false);
      }
    });
  });
  l.presa.catch(() => {});
  c.write(`${testa_di('POST', '/v1/sincronizza', u)}Content-Type: application/json\r\nContent-Length: ${lunghezza}\r\n`
    + 'Expect: 100-continue\r\n\r\n');
  return l;
}

// An account whose snapshot is some 28 MiB: 112 records of 256 KiB of sealed text.
async function con_fotografia_grande(server) {
  const u = await con_cassaforte(server);
  const carica = Array.from({ length: 112 }, (_, i) => ({ cancellato: false, doc_id: `g${i}`, rev: 1,
    sigillo: { nonce: b64(24), testo: b64(192 * 1024) } }));
  const r = await chiedi(server, 'POST', '/v1/sincronizza', { token: u.token, dispositivo: u.dispositivo,
    corpo: caricamento(0, carica) });
  assert.equal(r.stato, 200, r.testo);
  return u;
}

// A whole snapshot read as fast as the client can: its status and size.
async function leggi_fotografia(server, u) {
  const r = await chiedi(server, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo });
  return { stato: r.stato, byte: r.testo.length };
}

// --- the cases -----------------------------------------------------------------------------------------------
const casi = [];
const caso = (nome, fn) => casi.push({ nome, fn });

caso('one account\'s stalled and busy snapshot readers hold up nobody else; a request without a token is not queued', async () => {
  const s = await avvia_server();
  const a = await con_fotografia_grande(s);
  const b = await con_cassaforte(s);
  const medio = await con_cassaforte(s);  // a 3 MB snapshot
  const carica = Array.from({ length: 12 }, (_, i) => ({ cancellato: false, doc_id: `m${i}`, rev: 1,
    sigillo: { nonce: b64(24), testo: b64(192 * 1024) } }));
  assert.equal((await chiedi(s, 'POST', '/v1/sincronizza', { token: medio.token, dispositivo: medio.dispositivo,
    corpo: caricamento(0, carica) })).stato, 200);
  // Before, two readers that stopped reading held both places for large answers until their write deadline, and
  // every other snapshot waited for them.
  const fermi = Array.from({ length: IN_VOLO }, () => lettore_fermo(s, a));
  await entro(Promise.all(fermi.map((f) => f.primi)), 60000, 'the stalled readers\' first bytes');
  // Two of the account's readers read in a loop beside them.
  let basta = false;
  const veloci = Array.from({ length: 2 }, async () => {
    let letture = 0;
    while (!basta) {
      const r = await leggi_fotografia(s, a);
      assert.equal(r.stato, 200);
      letture += 1;
    }
    return letture;
  });
  for (const [u, minimo] of [[b, 0], [medio, 3 * MIB], [b, 0], [medio, 3 * MIB]]) {
    const r = await entro(leggi_fotografia(s, u), 2 * SUBITO, 'another account\'s snapshot');
    assert.equal(r.stato, 200);
    assert.ok(r.byte >= minimo, `${r.byte} bytes`);
  }
  assert.equal((await entro(chiedi(s, 'GET', '/v1/fotografia'), SUBITO, 'a request without a token')).stato, 401);
  basta = true;
  assert.ok((await Promise.all(veloci)).every((n) => n > 0));
  for (const f of fermi) f.chiudi();
  await ferma(s);
});

caso('one account\'s slow uploads and a crowd without a token at the cap: another account is answered at once', async () => {
  const s = await avvia_server(['--connessioni-massime', '100']);
  const a = await con_cassaforte(s);
  const b = await con_cassaforte(s);
  // Seventy uploads announcing 1,000 bytes and sending one: the account's share is let in, the rest wait for it.
  const lente = await Promise.all(Array.from({ length: 70 }, () => lenta(s, a)));
  let prese = 0;
  for (const l of lente) l.presa.then((presa) => { prese += presa ? 1 : 0; }, () => {});
  await finche(() => prese === IN_VOLO, 60000, 'the account\'s share let in');
  // Eighty strangers sending 30 MiB bodies that are refused on their headers and drained.
  const folla = await Promise.all(Array.from({ length: 80 }, async () => {
    const c = await connetti(s);
    c.on('error', () => {});
    c.write(`${testa_di('POST', '/v1/sincronizza')}Content-Length: ${30 * MIB}\r\n\r\n`);
    const goccia = setInterval(() => { if (!c.destroyed) c.write('x'.repeat(100)); }, 200);
    c.on('close', () => clearInterval(goccia));
    return c;
  }));
  await finche(() => tenute(s) >= 90, 60000, 'the crowd is in');
  assert.equal(prese, IN_VOLO);
  for (let i = 0; i < 10; i += 1) {
    const r = await entro(a_mano(s, `${testa_di('GET', '/v1/dispositivi', b)}Connection: close\r\n\r\n`), SUBITO,
      `another account's request ${i}`);
    assert.equal(r, 200);
  }
  // A body that stops coming is not waited for a minute: it has its first seconds, then a minimum rate.
  const ferma_corpo = await lenta(s, b);
  assert.ok(await ferma_corpo.presa);
  await finche(() => ferma_corpo.chiusa, 40000, 'the stalled body closed');
  for (const c of [...lente.map((l) => l.c), ...folla]) c.destroy();
  await ferma(s);
});

caso('an event stream whose client has gone gives its connection back at once', async () => {
  const s = await avvia_server();
  const u = await con_cassaforte(s);
  // The stream's own connection, told by its client port: the agent may reuse a kept-alive one, and the server
  // may close idle ones meanwhile, so a count of all of them says nothing.
  const f = flusso(s, u);
  await f.pronto;
  assert.equal(tenute(s, f.porta), 1);
  f.chiudi();
  // Before, it stayed until a comment line found the socket gone: 25 to 50 s.
  await finche(() => tenute(s, f.porta) === 0, 10000, 'the stream\'s connection closed');
  await ferma(s);
});

caso('a head is bounded at 16 KiB, counted from its first byte', async (s) => {
  const u = await con_cassaforte(s);
  const testa = (n) => {
    const inizio = `${testa_di('GET', '/v1/dispositivi', u)}Connection: close\r\nX-Riempi: `;
    return `${inizio}${'a'.repeat(n - inizio.length - 4)}\r\n\r\n`;
  };
  assert.equal(testa(16384).length, 16384);
  assert.equal(await a_mano(s, testa(16384)), 200);
  assert.equal(await a_mano(s, testa(16385)), 431);
});

caso('large uploads at once stay within the memory budget: past it they wait a little, then get 503', async () => {
  const s = await avvia_server(['--memoria-richieste', '512']);
  const u = await con_cassaforte(s);
  // 120,000 records: some 28 MiB, whose parse peaks at over four times that.
  const carica = Array.from({ length: 120000 }, (_, i) => record(i.toString(16).padStart(64, '0')));
  const corpo = JSON.stringify(caricamento(0, carica));
  assert.ok(corpo.length > 20 * MIB && corpo.length < 32 * MIB, `${corpo.length} bytes`);
  const quiete = await a_riposo(s);
  azzera_picco(s);
  // Before, eight at once took 1.1 GiB more.
  const stati = (await Promise.all(Array.from({ length: 8 }, () =>
    chiedi(s, 'POST', '/v1/sincronizza', { token: u.token, dispositivo: u.dispositivo, corpo }))))
    .map((r) => [r.stato, r.json?.errore]);
  const picco = memoria(s).picco;
  assert.equal(stati.filter(([st]) => st === 200).length, 1, JSON.stringify(stati));
  for (const [st, errore] of stati) {
    assert.ok(st === 200 || (st === 409 && errore === 'contatore') || (st === 503 && errore === 'occupato'), `${st} ${errore}`);
  }
  if (!sanitizzato) assert.ok(picco - quiete <= 512, `peak ${(picco - quiete).toFixed(1)} MiB above idle`);
  await ferma(s);
});

// A body that never ends, again on a new connection each time the server closes one, until `basta()`: it announces
// `lunghezza` bytes (none: chunked) and sends `goccia` bytes every 100 ms; with `chiede`, it asks
// "Expect: 100-continue" and then sends nothing; with `quasi`, all but its last byte at once and then nothing.
// `entrata` resolves once its first connection has been answered "100 Continue" or refused.
function senza_fine(server, u, basta, { lunghezza = null, goccia = 60, chiede = false, quasi = false }) {
  let entrata;
  const e = { entrata: new Promise((fatto) => { entrata = fatto; }) };
  e.fine = (async () => {
    while (!basta()) {
      const c = await connetti(server).catch(() => null);
      if (!c) break;  // the server has gone: the case failed
      c.on('error', () => {});
      c.once('data', () => entrata());
      const chiusa = new Promise((fatto) => c.on('close', fatto));
      c.write(`${testa_di('POST', '/v1/sincronizza', u)}Content-Type: application/json\r\n`
        + `${lunghezza === null ? 'Transfer-Encoding: chunked' : `Content-Length: ${lunghezza}`}\r\n`
        + `${chiede ? 'Expect: 100-continue\r\n' : ''}\r\n`);
      if (quasi) c.write(Buffer.alloc(lunghezza - 1, 0x20), () => entrata());
      if (!chiede && !quasi) entrata();
      const pezzo = lunghezza === null ? `${goccia.toString(16)}\r\n${' '.repeat(goccia)}\r\n` : ' '.repeat(goccia);
      const passo = setInterval(() => {
        if (basta()) c.destroy();
        else if (!chiede && !quasi) c.write(pezzo);
      }, 100);
      await chiusa;
      clearInterval(passo);
    }
  })();
  return e;
}

// Where no temporary file can be made, bodies come into memory: charged as their bytes come, not on what they
// announce (before, two accounts' slow uploads took the whole budget there).
for (const cartella of [null, '/nonexistent/tessivar-sync']) caso('three accounts at their worst hold neither the memory '
  + `budget nor the memory: a fourth is let in at once${cartella ? ', with no temporary folder' : ''}`, async () => {
  // Large enough that the 8 MiB upload is charged its whole estimate (five times its size), not just a share.
  const BUDGET = 96;
  const s = await avvia_server(['--memoria-richieste', String(BUDGET)], cartella ? { ambiente: { TMPDIR: cartella } } : {});
  const [a, b, c] = [await con_cassaforte(s), await con_cassaforte(s), await con_cassaforte(s)];
  const quiete = await a_riposo(s);
  azzera_picco(s);
  let finito = false;
  const basta = () => finito;
  // Before, a body's memory was promised on its announced length before a byte came: one slow upload of each of
  // two accounts held the whole budget, and every other account's body got 503 "occupato".
  const peggio = [
    ...Array.from({ length: 4 }, () => senza_fine(s, a, basta, { lunghezza: 26843545 })),
    ...Array.from({ length: 4 }, () => senza_fine(s, a, basta, {})),
    ...Array.from({ length: 4 }, () => senza_fine(s, b, basta, { lunghezza: 33 * MIB, chiede: true })),
    ...Array.from({ length: 4 }, () => senza_fine(s, b, basta, { lunghezza: 4 * MIB, quasi: true })),
    ...Array.from({ length: 4 }, () => senza_fine(s, c, basta, { lunghezza: 30 * MIB, chiede: true })),
  ];
  // And three of the third account's uploads of 1 MiB at a time, sent whole and parsed (then refused on their
  // counter): memory they really take, given back to the fourth account first.
  const grande = JSON.stringify(caricamento(5, Array.from({ length: 4 }, (_, i) => ({ cancellato: false,
    doc_id: `p${i}`, rev: 1, sigillo: { nonce: b64(24), testo: b64(192 * 1024) } }))));
  const stati_veloci = [];
  const veloci = Array.from({ length: 3 }, async () => {
    while (!finito) {
      const r = await chiedi(s, 'POST', '/v1/sincronizza', { token: c.token, dispositivo: c.dispositivo, corpo: grande })
        .catch(() => ({ stato: 0 }));
      stati_veloci.push(r.stato);
    }
  });
  const otto = Array.from({ length: 32 }, (_, i) => ({ cancellato: false, doc_id: `o${i}`, rev: 1,
    sigillo: { nonce: b64(24), testo: b64(192 * 1024) } }));
  // A new account's device registration, envelopes, 1 KiB and 8 MiB uploads, each on its first try.
  async function quarto(giro) {
    const d = await utente();
    const r = await entro(chiedi(s, 'POST', '/v1/dispositivi', { token: d.token, corpo: { nome: 'pc', piattaforma: 'linux' } }),
      SUBITO, `round ${giro}: a device registration`);
    assert.equal(r.stato, 201, `round ${giro}: a device registration: ${r.testo}`);
    const con = { token: d.token, dispositivo: r.json.id };
    const passi = [
      ['the envelopes', 'PUT', '/v1/cassaforte', buste(), { 'if-none-match': '*' }],
      ['a 1 KiB upload', 'POST', '/v1/sincronizza', caricamento(0, [{ cancellato: false, doc_id: 'k', rev: 1,
        sigillo: { nonce: b64(24), testo: b64(768) } }])],
      ['an 8 MiB upload', 'POST', '/v1/sincronizza', caricamento(1, otto)],
    ];
    for (const [cosa, metodo, percorso, corpo, intestazioni] of passi) {
      const t = await entro(chiedi(s, metodo, percorso, { ...con, corpo, intestazioni }), 4 * SUBITO, `round ${giro}: ${cosa}`);
      assert.equal(t.stato, 200, `round ${giro}: ${cosa}: ${t.testo}`);
    }
  }
  try {
    await entro(Promise.all(peggio.map((p) => p.entrata)), 60000, 'the worst let in');
    await finche(() => accettate(s) >= peggio.length, 60000, 'the worst connected');
    for (let giro = 0; giro < 3; giro += 1) await quarto(giro);
  } finally {
    finito = true;
    await Promise.all([...peggio.map((p) => p.fine), ...veloci]);
  }
  assert.ok(stati_veloci.every((st) => st === 409 || st === 503) && stati_veloci.includes(409), `${stati_veloci}`);
  const picco = memoria(s).picco - quiete;
  if (process.env.PICCO) console.log(`peak ${picco.toFixed(1)} MiB above idle`);
  if (!sanitizzato) assert.ok(picco <= BUDGET, `peak ${picco.toFixed(1)} MiB above idle`);
  await ferma(s);
});

// An upload that announces the path's cap (33 MiB), sends `invia` bytes as fast as the server takes them and then
// holds its connection; `inviata` resolves once they are all handed to the socket or it closed.
function riempitrice(server, u, invia = 32 * MIB) {
  const c = connetti(server);
  const r = { stato: 0 };
  r.inviata = c.then((s) => new Promise((fatto) => {
    r.c = s;
    let t = '';
    s.setEncoding('latin1');
    s.on('data', (d) => { t += d; r.stato = Number(/^HTTP\/1\.1 (\d+) /.exec(t)?.[1] ?? 0); });
    s.on('error', () => {});
    s.on('close', fatto);
    s.write(`${testa_di('POST', '/v1/sincronizza', u)}Content-Type: application/json\r\nContent-Length: ${33 * MIB}\r\n\r\n`);
    const pezzo = Buffer.alloc(MIB, 0x20);
    let mandati = 0;
    const avanti = () => {
      while (mandati < invia && !s.destroyed) {
        mandati += MIB;
        if (!s.write(pezzo, mandati >= invia ? () => fatto() : undefined)) return s.once('drain', avanti);
      }
      return undefined;
    };
    avanti();
  }));
  return r;
}

// A temporary folder of 100 MiB: a tmpfs of its own where this runs as root, else (said) the disk budget at 100 MiB.
caso('one or three accounts filling a 100 MiB temporary folder: another account\'s 8 MiB uploads succeed on the first try', async () => {
  const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-sync-cartella-'));
  let montata = false;
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=100m', 'tmpfs', cartella], { stdio: 'ignore' });
    montata = true;
  } catch {
    console.log('no tmpfs could be mounted here: the disk budget set to 100 MiB stands for the full folder');
  }
  const otto = Array.from({ length: 32 }, (_, i) => ({ cancellato: false, doc_id: `o${i}`, rev: 1,
    sigillo: { nonce: b64(24), testo: b64(192 * 1024) } }));
  try {
    for (const pieni of [1, 3]) {
      // Before, the bodies of one account filled the folder, and another account's bodies found no room: 503.
      const s = await avvia_server(montata ? [] : ['--disco-richieste', '100'], { ambiente: { TMPDIR: cartella } });
      const d = await con_cassaforte(s);
      const chi = [];
      for (let i = 0; i < pieni; i += 1) chi.push(await con_cassaforte(s));
      const riempitrici = chi.flatMap((u) => Array.from({ length: IN_VOLO }, () => riempitrice(s, u)));
      try {
        await entro(Promise.all(riempitrici.map((r) => r.inviata)), 120000, `${pieni}: the folder filled`);
        for (let giro = 0; giro < 3; giro += 1) {
          const r = await entro(chiedi(s, 'POST', '/v1/sincronizza', { token: d.token, dispositivo: d.dispositivo,
            corpo: caricamento(giro, otto.map((o) => ({ ...o, doc_id: `${o.doc_id}-${giro}` }))) }), 4 * SUBITO, `${pieni}: upload ${giro}`);
          assert.equal(r.stato, 200, `${pieni} filling, upload ${giro}: ${r.testo}`);
        }
      } finally {
        for (const r of riempitrici) r.c?.destroy();
      }
      await ferma(s);
    }
  } finally {
    if (montata) execFileSync('umount', [cartella]);
    fs.rmSync(cartella, { recursive: true, force: true });
  }
});

caso('a large body whole, of known length or in chunks, with the temporary folder there or missing', async () => {
  const nuovo = (n) => JSON.stringify(caricamento(0, Array.from({ length: n }, (_, i) => ({ cancellato: false,
    doc_id: `c${i}`, rev: 1, sigillo: { nonce: b64(24), testo: b64(192 * 1024) } }))));
  for (const cartella of [process.env.TMPDIR, '/nonexistent/tessivar-sync']) {
    // Where no file can be made, the body comes into memory within the budget, as it did before files.
    const prima = process.env.TMPDIR;
    if (cartella === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = cartella;
    const s = await avvia_server(['--memoria-richieste', '64']).finally(() => {
      if (prima === undefined) delete process.env.TMPDIR;
      else process.env.TMPDIR = prima;
    });
    for (const [forma, a_pezzi] of [['known length', false], ['chunked', true]]) {
      const u = await con_cassaforte(s);
      const corpo = nuovo(8);  // 2 MiB
      const dove = `${cartella ?? 'TMPDIR unset'}, ${forma}`;
      const taglio = [0, 1, 70000, corpo.length - 5, corpo.length];
      const pezzi = taglio.slice(1).map((fine, i) => corpo.slice(taglio[i], fine))
        .map((p) => `${Buffer.byteLength(p).toString(16)}\r\n${p}\r\n`).join('');
      const testa = `${testa_di('POST', '/v1/sincronizza', u)}Content-Type: application/json\r\nConnection: close\r\n`;
      const stato = await a_mano(s, a_pezzi ? `${testa}Transfer-Encoding: chunked\r\n\r\n${pezzi}0\r\n\r\n`
        : `${testa}Content-Length: ${Buffer.byteLength(corpo)}\r\n\r\n${corpo}`);
      assert.equal(stato, 200, dove);
      const r = await chiedi(s, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo });
      assert.equal(r.json?.record?.length, 8, `${dove}: ${r.testo.slice(0, 200)}`);
    }
    await ferma(s);
  }
});

// Left until the large uploads have run: on SQLite its 28 MiB vault of large rows, in the table the uploads' 120,000
// small ones go into, makes their commit slower than a client waits for its answer under the sanitizers.
caso('one account\'s snapshot readers at the cap: another account is answered at once, and they pin one file', async () => {
  const TETTO = 16;
  const s = await avvia_server(['--connessioni-massime', String(TETTO)]);
  const a = await con_fotografia_grande(s);
  const b = await con_cassaforte(s);
  const taglia = (await leggi_fotografia(s, a)).byte;
  // The account keeps as many readers that never read as the cap holds, each gone one replaced at once (a bounded
  // count). Before, their answers were out of reach of the cap, every build wrote a file of its own, and another
  // account waited until a write deadline closed one.
  const lettori = new Set();
  let basta = false;
  let smetti;
  const smesso = new Promise((fatto) => { smetti = fatto; });
  let aperti = 0;
  let serviti = 0;
  let tenuti = { n: 0, byte: 0, piu_grande: 0 };
  const guarda = () => {
    const ora = file_tenuti(s);
    if (ora.n > tenuti.n) tenuti = ora;
  };
  const riempi = (async () => {
    while (!basta && aperti < 3000) {
      if (lettori.size >= 2 * TETTO) {
        // A paused reader may never see the server close it (the close waits behind the bytes it has not
        // read): the end of the case ends the wait as well.
        await Promise.race([smesso, ...[...lettori].map((l) => l.tutto)]);
        continue;
      }
      const l = lettore_fermo(s, a);
      aperti += 1;
      lettori.add(l);
      l.primi.then(() => {
        serviti += 1;
        guarda();
      });
      l.tutto.then(() => lettori.delete(l));
      await attendi(0);
    }
  })();
  // As many answers begun as the cap holds connections: before, they held every one of them.
  await finche(() => serviti >= TETTO, 60000, 'the account\'s readers served');
  for (let i = 0; i < 4; i += 1) {
    const dispositivi = await entro(a_mano(s, `${testa_di('GET', '/v1/dispositivi', b)}Connection: close\r\n\r\n`),
      SUBITO, `another account's request ${i}`);
    assert.equal(dispositivi, 200);
    const fotografia = await entro(a_mano(s, `${testa_di('GET', '/v1/fotografia', b)}Connection: close\r\n\r\n`),
      SUBITO, `another account's snapshot ${i}`);
    assert.equal(fotografia, 200);
    guarda();
  }
  basta = true;
  smetti();
  await riempi;
  // The cap full again, of the readers' answers and of two more accounts' slow uploads, nothing else coming: another
  // account's client that is let in, then sends its head only after one more newcomer was let in. Before, its
  // connection, waiting for a head, closed for the newcomer ahead of every reader's answer; now it keeps its place a
  // moment, and a reader's answer makes the room.
  const pieni = [await con_cassaforte(s), await con_cassaforte(s)];
  const lente = [];
  while (tenute(s) < TETTO) {
    assert.ok(lente.length < 2 * IN_VOLO, `${tenute(s)} connections held`);
    const l = await lenta(s, pieni[lente.length % 2]);
    lente.push(l);
    assert.ok(await entro(l.presa, SUBITO, 'a slow upload let in'));
  }
  const inizio = Date.now();
  const tardi = await connetti(s);
  tardi.on('error', () => {});
  await finche(() => tenute(s, tardi.localPort) === 1, SUBITO, 'the late client let in');
  const dopo = await connetti(s);
  dopo.on('error', () => {});
  await finche(() => tenute(s, dopo.localPort) === 1, SUBITO, 'a newcomer let in after it');
  // Past the server's moment of grace (a second) the late client may close for a newcomer: a machine that slow
  // says nothing here.
  const grazia = Date.now() - inizio < 1000;
  const risposta = new Promise((fatto) => {
    let t = '';
    tardi.setEncoding('latin1');
    tardi.on('data', (d) => { t += d; });
    tardi.on('close', () => fatto(Number(/^HTTP\/1\.1 (\d+) /.exec(t)?.[1] ?? 0)));
  });
  tardi.write(`${testa_di('GET', '/v1/dispositivi', b)}Connection: close\r\n\r\n`);
  const stato = await entro(risposta, SUBITO, 'the late client\'s answer');
  if (grazia) assert.equal(stato, 200, 'the late client');
  else console.log(`the late client: not judged, the newcomer came ${Date.now() - inizio} ms after it`);
  dopo.destroy();
  for (const l of lente) l.c.destroy();
  for (const l of lettori) l.chiudi();
  // Readers of one unchanged vault share one file, however many builds they made.
  assert.ok(tenuti.n === 1 && tenuti.byte <= taglia,
    `${aperti} readers pinned ${tenuti.n} files, ${(tenuti.byte / MIB).toFixed(1)} MiB`);
  await ferma(s);
});

caso('SIGTERM in every state of load ends in exit status 0', async () => {
  let grande = null;
  const stati = [
    ['the cap full and the accept loop paused', async (srv) => {
      // One after the other, each let in before the next comes: at the cap (the connection of the request before
      // may not have ended yet), one that came with it and had not sent its head yet could close for it.
      for (const u of [await con_cassaforte(srv), await con_cassaforte(srv)]) {
        for (let i = 0; i < 5; i += 1) assert.ok(await (await lenta(srv, u)).presa);
      }
      for (let i = 0; i < 5; i += 1) (await connetti(srv)).on('error', () => {});
      await finche(() => accettate(srv) === 10, 10000, 'ten connections held');
    }],
    ['requests waiting for snapshots, readers stalled', async (srv) => {
      const fermi = Array.from({ length: 6 }, () => lettore_fermo(srv, grande));
      await fermi[0].primi;
    }],
    ['a snapshot build running', async (srv) => {
      const l = lettore_fermo(srv, grande);
      await finche(() => accettate(srv) === 1, 10000, 'the reader is in');
      l.leggi();
    }],
    ['open event streams', async (srv) => {
      const u = await con_cassaforte(srv);
      await Promise.all(Array.from({ length: 3 }, () => flusso(srv, u).pronto));
    }],
    ['slow uploads', async (srv) => {
      const u = await con_cassaforte(srv);
      const lente = await Promise.all(Array.from({ length: 4 }, () => lenta(srv, u)));
      await Promise.all(lente.map((l) => l.presa));
    }],
  ];
  for (const attesa of ['0', '1']) {
    for (const [nome, prepara] of stati) {
      const srv = await avvia_server(['--connessioni-massime', '10', '--attesa-arresto', attesa]);
      if (!grande) grande = await con_fotografia_grande(srv);
      await entro(prepara(srv), 120000, `${nome}: the state reached`);
      const uscita = new Promise((r) => srv.figlio.once('exit', (codice, segnale) => r([codice, segnale])));
      srv.figlio.kill('SIGTERM');
      assert.deepEqual(await entro(uscita, 90000, `${nome}: the exit`), [0, null], `${nome}, drain ${attesa} s`);
    }
  }
});

await esegui_casi(casi);
