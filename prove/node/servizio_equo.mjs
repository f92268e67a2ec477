// The sync server shared fairly between accounts, on one storage: large parses at once within the memory budget,
// one account's snapshot readers at the connection cap, streams and heads that give their connections back; and a
// shutdown in any state of load ends in exit status 0. The hostile shapes and what another account gets beside
// them are the table of servizio_ammissione.mjs.
//   node servizio_equo.mjs BINARY sqlite:DIR/x.db | postgresql:CONNINFO
import {
  sanitizzato, attendi, avvia_server, ferma, chiedi, con_cassaforte, caricamento, record, b64, esegui_casi,
  finche, entro, connetti, flusso, tenute, memoria, azzera_picco, a_riposo, lettore_fermo, accettate,
  file_tenuti, a_mano, testa_di, lenta, con_fotografia_grande, leggi_fotografia,
} from './servizio_aiuti.mjs';
import assert from 'node:assert/strict';

const MIB = 1 << 20;
const IN_VOLO = 8;  // requests one account may have in flight
// What another account's request may take beside the worst: the goal is a second; a sanitizer slows everything.
const SUBITO = sanitizzato ? 15000 : 5000;

// --- the cases -----------------------------------------------------------------------------------------------
const casi = [];
const caso = (nome, fn) => casi.push({ nome, fn });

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
        await Promise.race([smesso, ...[...lettori].map((l) => l.via)]);
        continue;
      }
      const l = lettore_fermo(s, a);
      aperti += 1;
      lettori.add(l);
      // Past its requests in flight and waiting, the account is told 429: such a reader comes back after the
      // second its answer asks for, as a client does.
      l.primi.then(() => {
        if (l.stato() === 200) serviti += 1;
        guarda();
      });
      l.via = l.tutto.then(() => attendi(l.stato() === 429 ? 1000 : 0)).then(() => lettori.delete(l));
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
