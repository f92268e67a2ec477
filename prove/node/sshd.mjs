// A loopback OpenSSH server for the page tests: own folder, host key and config, the shared test user with its
// password (the same user and password as the C++ helpers in prove/).
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync, mkdirSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const UTENTE = 'tessivar-prova';
export const PASSWORD = 'Prova-di-Tessivar-1';

export function portaLibera() {
  return new Promise((ok, ko) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
    s.on('error', ko);
  });
}

function preparaUtente() {
  if (spawnSync('id', ['-u', UTENTE]).status !== 0) execFileSync('useradd', ['-m', '-s', '/bin/sh', UTENTE]);
  execFileSync('chpasswd', { input: `${UTENTE}:${PASSWORD}\n` });
  mkdirSync('/run/sshd', { recursive: true });
}

export async function avviaSshd() {
  preparaUtente();
  const cartella = mkdtempSync(join(tmpdir(), 'tessivar-sshd-'));
  chmodSync(cartella, 0o755);
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(cartella, 'host')]);
  const porta = await portaLibera();
  const config = join(cartella, 'sshd_config');
  writeFileSync(config, [
    `Port ${porta}`, 'ListenAddress 127.0.0.1', `HostKey ${join(cartella, 'host')}`,
    `PidFile ${join(cartella, 'sshd.pid')}`, 'UsePAM no', 'PasswordAuthentication yes', 'KbdInteractiveAuthentication no',
    'StrictModes no', `AuthorizedKeysFile ${join(cartella, 'authorized_keys')}`, `AllowUsers ${UTENTE}`, 'LogLevel ERROR', 'Subsystem sftp internal-sftp', '',
  ].join('\n'));
  execFileSync('/usr/sbin/sshd', ['-t', '-f', config]);
  execFileSync('/usr/sbin/sshd', ['-f', config, '-E', join(cartella, 'sshd.log')]);
  const pid = join(cartella, 'sshd.pid');
  for (let i = 0; i < 100 && !existsSync(pid); i++) await new Promise((r) => setTimeout(r, 50));
  const improntaDi = () =>
    execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', join(cartella, 'host.pub')], { encoding: 'utf8' }).split(' ')[1];
  return {
    porta,
    impronta: improntaDi(),
    cartella,
    // A new host key of the same type, taken by the next connection (each connection's server process reads the
    // keys afresh).
    cambiaChiave() {
      rmSync(join(cartella, 'host'));
      rmSync(join(cartella, 'host.pub'));
      execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(cartella, 'host')]);
      this.impronta = improntaDi();
    },
    // The public key lines the server trusts for the test user.
    chiaviAutorizzate: join(cartella, 'authorized_keys'),
    ferma() {
      try {
        process.kill(Number(readFileSync(pid, 'utf8')));
      } catch (e) {
        // already gone
      }
      rmSync(cartella, { recursive: true, force: true });
    },
  };
}
