// The sync server's stop and its answers, on one storage: what a request waiting for its account's place gets when
// the server stops, a snapshot whose build runs past the wait for a build to start, and (on PostgreSQL) a stop
// while the database does not answer, which ends with status 1 within the drain and 10 s and loses no answered
// upload. The cases stop the suite's own PostgreSQL server, so they run alone on it: servizio.sh runs the suites of
// one storage one after the other, and this suite's cases one at a time; every path lets the server go on again.
//   node servizio_arresto.mjs BINARY sqlite:DIR/x.db | postgresql:CONNINFO
import {
  postgres, archivio, avvia_server, ferma, chiedi, con_cassaforte, caricamento, record, flusso, esegui_casi, finche,
  entro, connetti,
} from './servizio_aiuti.mjs';
import { execFileSync, spawn } from 'node:child_process';
import * as fs from 'node:fs';
import assert from 'node:assert/strict';

const IN_VOLO = 8;                 // requests one account may have in flight
const FINE_COMPITI = 10000;        // what the stop gives the rest once the drain is over
const RITARDO = 3000;              // a guard for a loaded machine's scheduling on top of the server's own bounds
const ATTESA_COSTRUZIONE = 30000;  // a snapshot whose build has not started by then gets 503

// --- tools ---------------------------------------------------------------------------------------------------
const conninfo = postgres ? archivio.slice('postgresql:'.length) : '';
const psql = (sql) => execFileSync('psql', ['-X', '-Atq', conninfo, '-c', sql], { encoding: 'utf8', timeout: 30000 }).trim();

// A session of the test's own, open before the database server stops: `esegui` resolves once its statements ran.
async function sessione() {
  const p = spawn('psql', ['-X', '-Atq', conninfo], { stdio: ['pipe', 'pipe', 'inherit'] });
  const finito = new Promise((r) => p.once('exit', r));
  let uscita = '';
  let attesa = () => {};
  let segni = 0;
  p.stdout.on('data', (d) => { uscita += d; attesa(); });
  const esegui = (sql) => new Promise((fatto, fallito) => {
    const segno = `fatto${segni += 1}`;
    attesa = () => { if (uscita.includes(segno)) fatto(); };
    finito.then(() => fallito(new Error('psql exited')));
    p.stdin.write(`${sql} SELECT '${segno}';\n`);
  });
  await esegui('');
  return { esegui, chiudi: (sql = '') => { p.stdin.end(`${sql}\n`); return finito; } };
}
// A transaction that holds the table of records: a snapshot build waits on it in the database.
async function tieni_record() {
  const s = await sessione();
  await s.esegui('BEGIN; LOCK TABLE record IN ACCESS EXCLUSIVE MODE;');
  return { lascia: () => s.chiudi('ROLLBACK;') };
}
const costruzioni_in_attesa = () => Number(psql(
  "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'SELECT testo FROM record%'"));

// The database server stopped as a whole (SIGSTOP): its first process, then every process it started. `riprendi`
// lets each go on and may be called at any point, more than once.
function database() {
  const pid_file = `${psql("SELECT setting FROM pg_settings WHERE name = 'data_directory'")}/postmaster.pid`;
  const principale = Number(fs.readFileSync(pid_file, 'utf8').split('\n')[0]);
  const fermati = new Set();
  const figli = () => fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number).filter((pid) => {
    try {
      const stato = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return Number(stato.slice(stato.lastIndexOf(')') + 2).split(' ')[1]) === principale;
    } catch { return false; }  // gone meanwhile
  });
  const segnala = (pid, segnale) => { try { process.kill(pid, segnale); } catch { /* gone */ } };
  return {
    ferma_principale() { fermati.add(principale); segnala(principale, 'SIGSTOP'); },
    ferma() {
      this.ferma_principale();  // first, so that it starts nothing more
      for (const pid of figli()) { fermati.add(pid); segnala(pid, 'SIGSTOP'); }
    },
    riprendi() {
      for (const pid of [...figli(), ...fermati]) segnala(pid, 'SIGCONT');
      fermati.clear();
    },
  };
}

// The server's connections to the database: its sockets among the Unix ones.
function verso_database(srv) {
  const unix = new Set(fs.readFileSync('/proc/net/unix', 'utf8').split('\n').slice(1).map((r) => r.trim().split(/\s+/)[6]));
  let n = 0;
  for (const fd of fs.readdirSync(`/proc/${srv.figlio.pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${srv.figlio.pid}/fd/${fd}`));
      if (m && unix.has(m[1])) n += 1;
    } catch { /* closed meanwhile */ }
  }
  return n;
}

// The exit of a server once signalled: [code, signal, ms since the signal].
function uscita_di(srv) {
  let inizio = 0;
  const fine = new Promise((r) => srv.figlio.once('exit', (codice, segnale) => r([codice, segnale, Date.now() - inizio])));
  return { segnala: (segnale = 'SIGTERM') => { inizio = Date.now(); srv.figlio.kill(segnale); }, fine };
}

const carica = (srv, u, atteso, doc_id) => chiedi(srv, 'POST', '/v1/sincronizza', { token: u.token,
  dispositivo: u.dispositivo, corpo: caricamento(atteso, [record(doc_id)]) });

// One request written by hand on its own connection: its client port, and its answer's status and body once the
// server closes. With `lunghezza`, an upload that announces that many bytes and asks before sending them; `avanti`
// resolves once the server asked (it then sends one byte).
async function a_mano(server, metodo, percorso, u, lunghezza = null) {
  const c = await connetti(server);
  let testo = '';
  let avanti;
  const r = { porta: c.localPort, avanti: new Promise((f) => { avanti = f; }), c };
  c.setEncoding('latin1');
  c.on('error', () => {});
  c.on('data', (d) => {
    testo += d;
    if (/^HTTP\/1\.1 100 [^]*?\r\n\r\n/.test(testo)) {
      testo = testo.slice(testo.indexOf('\r\n\r\n') + 4);
      c.write('{');
      avanti(true);
    }
  });
  r.risposta = new Promise((fatto) => c.on('close', () => {
    const m = /^HTTP\/1\.1 (\d+) /.exec(testo);
    fatto({ stato: Number(m?.[1] ?? 0), corpo: testo.slice(testo.indexOf('\r\n\r\n') + 4) });
  }));
  const corpo = lunghezza === null ? '' : `Content-Type: application/json\r\nContent-Length: ${lunghezza}\r\nExpect: 100-continue\r\n`;
  c.write(`${metodo} ${percorso} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\nX-Dispositivo: ${u.dispositivo}\r\n`
    + `Connection: close\r\n${corpo}\r\n`);
  return r;
}

// Whether the server has read everything a client sent on the connection from `porta`: it holds that connection
// and nothing waits in its receive queue.
function letta(server, porta) {
  const propri = new Set();
  for (const fd of fs.readdirSync(`/proc/${server.figlio.pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${server.figlio.pid}/fd/${fd}`));
      if (m) propri.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  const esa = (p) => `:${p.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1).some((riga) => {
    const c = riga.trim().split(/\s+/);
    return c.length > 9 && c[1].endsWith(esa(server.porta)) && c[2].endsWith(esa(porta)) && c[3] === '01'
      && propri.has(c[9]) && /:0+$/.test(c[4]);
  });
}

// --- the cases -----------------------------------------------------------------------------------------------
const casi = [];
const caso = (nome, fn) => casi.push({ nome, fn });

caso('a request waiting for its account\'s place when the server stops gets 503 "occupato", as for a restart', async () => {
  const srv = await avvia_server(['--attesa-arresto', '60']);
  const u = await con_cassaforte(srv);
  // The account's places held by uploads that were let in and send nothing more.
  const lente = await Promise.all(Array.from({ length: IN_VOLO }, () => a_mano(srv, 'POST', '/v1/sincronizza', u, 1000)));
  await entro(Promise.all(lente.map((l) => l.avanti)), 30000, 'the account\'s places taken');
  // One of each kind of request, each read by the server and waiting for a place.
  const in_coda = [];
  for (const [metodo, percorso, lunghezza] of [['GET', '/v1/dispositivi', null], ['GET', '/v1/fotografia', null],
    ['POST', '/v1/sincronizza', 1000]]) {
    const r = await a_mano(srv, metodo, percorso, u, lunghezza);
    await finche(() => letta(srv, r.porta), 10000, `${percorso} read`);
    in_coda.push([percorso, r]);
  }
  const uscita = uscita_di(srv);
  uscita.segnala();
  // Before, 429 "troppe_richieste", which the clients show as the account's doing; a 5xx they take for a server to
  // come back to.
  for (const [percorso, r] of in_coda) {
    const { stato, corpo } = await entro(r.risposta, 10000, `${percorso}: the answer`);
    assert.deepEqual([stato, corpo], [503, '{"errore":"occupato"}'], percorso);
  }
  for (const l of lente) l.c.destroy();
  const [codice, segnale] = await entro(uscita.fine, 30000, 'the exit');
  assert.deepEqual([codice, segnale], [0, null]);
});

if (postgres) {
  caso('a snapshot whose build has started is answered from it past 30 s; one whose build has not gets 503', async () => {
    const srv = await avvia_server();
    const u = await con_cassaforte(srv);
    assert.equal((await carica(srv, u, 0, 'a'.repeat(64))).stato, 200);
    const tenuta = await tieni_record();
    let prima;
    try {
      const inizio = Date.now();
      prima = chiedi(srv, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo });
      await finche(() => costruzioni_in_attesa() === 1, 30000, 'the build waiting in the database');
      // Asked while the account's build runs: it waits for the next one, which cannot start before this one ends.
      const dopo = chiedi(srv, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo });
      let finita = false;
      prima.then(() => { finita = true; }, () => { finita = true; });
      const r = await entro(dopo, ATTESA_COSTRUZIONE + RITARDO + 10000, 'the queued request\'s answer');
      assert.deepEqual([r.stato, r.json], [503, { errore: 'occupato' }]);
      // Before, the request whose build ran got 503 at 30 s too, and the build's answer was thrown away.
      assert.ok(Date.now() - inizio > ATTESA_COSTRUZIONE);
      assert.equal(finita, false, 'the request whose build runs is answered before its build ends');
    } finally {
      await tenuta.lascia();
    }
    const r = await entro(prima, 30000, 'the answer from the build');
    assert.equal(r.stato, 200, r.testo);
    assert.deepEqual(r.json.record.map((x) => x.doc_id), ['a'.repeat(64)]);
    await ferma(srv);
  });

  caso('a snapshot build still reading when the drain ends, on a database that answers, is cut short: status 0', async () => {
    for (const drenaggio of ['0', '2']) {
      const srv = await avvia_server(['--attesa-arresto', drenaggio]);
      const u = await con_cassaforte(srv);
      assert.equal((await carica(srv, u, 0, 'e'.repeat(64))).stato, 200);
      // A build that would not end by itself: it waits in the database for as long as the test holds the table.
      const tenuta = await tieni_record();
      const uscita = uscita_di(srv);
      try {
        const foto = chiedi(srv, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo });
        foto.catch(() => {});
        await finche(() => costruzioni_in_attesa() === 1, 30000, 'the build waiting in the database');
        uscita.segnala();
        // Before, the stop waited for the build up to its deadline and exited 1 10 s after the drain.
        const [codice, segnale] = await entro(uscita.fine, Number(drenaggio) * 1000 + FINE_COMPITI + RITARDO, 'the exit');
        assert.deepEqual([codice, segnale], [0, null], `drain ${drenaggio} s`);
        // Its reader had its connection closed at the drain's end, as for any request still in flight then.
        await assert.rejects(entro(foto, 10000, 'the reader\'s connection closed'));
      } finally {
        await tenuta.lascia();
        await ferma(srv, 'SIGKILL');
      }
    }
  });

  caso('with the database stopped, SIGTERM ends in status 1 within the drain and 10 s; answered uploads are kept', async (principale) => {
    const DRENAGGIO = 2;
    const stati = [
      ['a snapshot build waiting on the database', 1, async (srv, u, db, pulizie) => {
        assert.equal((await carica(srv, u, 0, 'b'.repeat(64))).stato, 200);
        const tenuta = await tieni_record();
        pulizie.push(() => tenuta.lascia());
        chiedi(srv, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo }).catch(() => {});
        await finche(() => costruzioni_in_attesa() === 1, 30000, 'the build waiting in the database');
        db.ferma();
        return ['b'.repeat(64)];
      }],
      // The first announcement of an instance opens its connection: with the server's first process stopped, the
      // upload commits on a connection already open and the announcement waits for its own.
      ['an announcement under way just after a commit', 1, async (srv, u, db) => {
        db.ferma_principale();
        assert.equal((await carica(srv, u, 0, 'c'.repeat(64))).stato, 200);
        db.ferma();
        return ['c'.repeat(64)];
      }],
      // Its listening connection ended by the database, an instance opens a new one after a pause.
      ['the listening connection being opened again', 1, async (srv, u, db, pulizie, nome_app) => {
        const s = await sessione();
        pulizie.push(() => s.chiudi());
        const aperte = verso_database(srv);
        db.ferma_principale();
        await s.esegui(`SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '${nome_app}'
          AND query = 'LISTEN tessivar_annunci';`);
        await finche(() => verso_database(srv) < aperte, 10000, 'the listening connection closed');
        await finche(() => verso_database(srv) === aperte, 10000, 'the listening connection opened again');
        db.ferma();
        return [];
      }],
      ['idle, every announcement out', 0, async (srv, u, db) => {
        const f = flusso(srv, u);
        await f.pronto;
        const evento = f.prossimo(30000);
        assert.equal((await carica(srv, u, 0, 'd'.repeat(64))).stato, 200);
        await evento;
        f.chiudi();
        await f.finito;
        db.ferma();
        return ['d'.repeat(64)];
      }],
    ];
    for (const [i, [nome, atteso, prepara]] of stati.entries()) {
      // Its connections named, so that the database tells them from the others.
      const nome_app = `tessivar-arresto-${process.pid}-${i}`;
      process.env.PGAPPNAME = nome_app;
      const avvio = avvia_server(['--attesa-arresto', String(DRENAGGIO)]);
      delete process.env.PGAPPNAME;
      const srv = await avvio;
      const u = await con_cassaforte(srv);
      const db = database();
      const uscita = uscita_di(srv);
      const pulizie = [];
      let caricati;
      try {
        caricati = await prepara(srv, u, db, pulizie, nome_app);
        uscita.segnala();
        // Before, a build or an announcement waiting on the database held the process until the database came back.
        const [codice, segnale, ms] = await entro(uscita.fine, DRENAGGIO * 1000 + FINE_COMPITI + RITARDO, `${nome}: the exit`);
        assert.deepEqual([codice, segnale], [atteso, null], nome);
        assert.ok(ms <= DRENAGGIO * 1000 + FINE_COMPITI + RITARDO, `${nome}: ${ms} ms`);
      } finally {
        db.riprendi();
        for (const p of pulizie) await p();
        await ferma(srv, 'SIGKILL');
      }
      const foto = await chiedi(principale, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo });
      assert.equal(foto.stato, 200, foto.testo);
      assert.deepEqual(foto.json.record.map((x) => x.doc_id), caricati, nome);
    }
  });
}

await esegui_casi(casi);
