// One tessivar-sync instance on SQLite for the hostile-client benches, pinned to SERVER_CPU when it is set; resolves
// with the process and its port once it listens.
import { spawn } from 'node:child_process';

export function avvia(binario, issuer, cartella, extra = [], ambiente = {}) {
  const argomenti = ['--issuer', issuer, '--ascolta', '127.0.0.1:0', '--archivio', `sqlite:${cartella}/sync.db`,
    '--pubblico', 'https://sync.tessivar.test', '--richieste-al-secondo', '100000', ...extra];
  const figlio = process.env.SERVER_CPU
    ? spawn('taskset', ['-c', process.env.SERVER_CPU, binario, ...argomenti],
      { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, ...ambiente } })
    : spawn(binario, argomenti, { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, ...ambiente } });
  return new Promise((fatto, fallito) => {
    let uscita = '';
    figlio.stdout.on('data', (d) => {
      uscita += d;
      const m = /ascolta (\d+)/.exec(uscita);
      if (m) fatto({ figlio, porta: Number(m[1]) });
    });
    figlio.on('exit', (c) => fallito(new Error(`server exited ${c}`)));
  });
}
