// The text tables and their lookups.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TESTI, t, testoErrore, impostaLingua } from '../../../ui/lingue.js';

test('both languages have the same keys in the same order, and the same error codes', () => {
  const chiavi = Object.keys(TESTI.it);
  assert.deepEqual(Object.keys(TESTI.en), chiavi);
  assert.deepEqual(Object.keys(TESTI.en.err), Object.keys(TESTI.it.err));
  for (const lingua of ['it', 'en']) {
    for (const [k, v] of Object.entries(TESTI[lingua])) if (k !== 'err') assert.ok(typeof v === 'string' && v !== '', `${lingua}.${k}`);
    for (const [k, v] of Object.entries(TESTI[lingua].err)) assert.ok(typeof v === 'string' && v !== '', `${lingua}.err.${k}`);
  }
});

// The wordings the page must show as they stand, [key, Italian, English]: the texts that carry a rule, a
// consequence, a format or a placeholder; the serial texts name this platform's device paths.
const TESTI_FISSI = [
  ['benvenutoTitolo', 'Ti diamo il benvenuto in Tessivar', 'Welcome to Tessivar'],
  ['benvenutoTesto', 'Hai già un account? Accedi per avere macchine, chiavi e snippet anche sugli altri dispositivi, cifrati nella cassaforte.', 'Already have an account? Sign in to have machines, keys and snippets on your other devices too, encrypted in the vault.'],
  ['benvenutoNota', 'Senza account i dati restano solo su questo PC. Puoi accedere quando vuoi da Impostazioni.', 'Without an account your data stays on this PC only. You can sign in any time from Settings.'],
  ['protoSsh', 'Terminale e file cifrati. Va nella cassaforte e sugli altri dispositivi.', 'Encrypted terminal and files. Goes into the vault and onto your other devices.'],
  ['protoTelnet', 'Non cifrato, per apparati vecchi. Resta solo su questo PC.', 'Not encrypted, for older equipment. Stays on this PC only.'],
  ['protoSeriale', 'Console via USB o porta seriale (/dev/tty*). Resta solo su questo PC.', 'Console over USB or a serial port (/dev/tty*). Stays on this PC only.'],
  ['nessunaMacchina', 'Nessuna macchina. Creane una o accedi alla cassaforte.', 'No machines. Create one or sign in to your vault.'],
  ['passwordLascia', 'Password (vuota = lascia quella salvata)', 'Password (empty = keep the saved one)'],
  ['riserve', 'Indirizzi di riserva (uno per riga)', 'Fallback addresses (one per line)'],
  ['eliminaConferma', 'Eliminare «{0}»?', 'Delete “{0}”?'],
  ['portaAMano', 'Scrivi il percorso del dispositivo se non compare (es. /dev/ttyUSB0 o /dev/ttyACM0)', 'Type the device path if it is not listed (e.g. /dev/ttyUSB0 or /dev/ttyACM0)'],
  ['nonCifrato', 'NON CIFRATO', 'NOT ENCRYPTED'],
  ['telnetTitolo', 'Telnet non è cifrato', 'Telnet is not encrypted'],
  ['telnetAvviso', 'Password e dati viaggiano leggibili sulla rete: chiunque sia sul percorso può vederli. Tessivar non salva e non invia password per Telnet: le scrivi tu nel terminale, se decidi di farlo.', 'Passwords and data travel readable over the network: anyone on the path can see them. Tessivar neither saves nor sends Telnet passwords: you type them in the terminal, if you decide to.'],
  ['telnetConferma', 'Ho capito, collegati', 'I understand, connect'],
  ['soloLocale', 'Telnet e seriale restano su questo dispositivo e non vanno nella cassaforte.', 'Telnet and serial stay on this device and do not go into the vault.'],
  ['impronteTitolo', 'Host mai visto', 'Unknown host'],
  ['impronteTesto', 'Prima connessione a {0}{1}. Controlla che l\'impronta sia quella del server:', 'First connection to {0}{1}. Check that this is the server\'s fingerprint:'],
  ['impronteSalto', ' (jump host)', ' (jump host)'],
  ['fidati', 'Mi fido, collegati', 'Trust and connect'],
  ['impronteAltroTitolo', 'Host già noto con una chiave di altro tipo', 'Known host with a key of another type'],
  ['impronteAltroTesto', 'Per {0}{1} è già salvata una chiave di tipo {2}, ma ora ne presenta una di tipo {3}. Un server può avere più chiavi, però potrebbe anche esserci qualcuno in mezzo: confronta questa impronta con quella del server prima di accettare.', 'A {2} key is already saved for {0}{1}, but it now presents a {3} key. A server may have several keys, but someone could also be intercepting the connection: compare this fingerprint with the server\'s before accepting.'],
  ['fidatiAltro', 'Aggiungi la chiave e collegati', 'Add the key and connect'],
  ['collegamentoTitolo', 'Il file remoto è un collegamento', 'The remote file is a link'],
  ['collegamentoTesto', 'Nella cartella c\'è già un collegamento con quel nome: il caricamento scriverebbe sul file a cui punta, non su un file nuovo. Controlla la destinazione prima di continuare.', 'The folder already has a link with that name: the upload would write to the file it points to, not to a new file. Check the destination before continuing.'],
  ['collegamentoScrivi', 'Scrivi sul file puntato', 'Write to the linked file'],
  ['cambiataTitolo', 'La chiave del server è cambiata', 'The server key has changed'],
  ['cambiataTesto', 'La chiave di {0} non è quella salvata. Può essere un server reinstallato oppure qualcuno in mezzo alla connessione. Connessione bloccata.', 'The key of {0} is not the saved one. The server may have been reinstalled, or someone may be intercepting the connection. Connection blocked.'],
  ['cambiataNuova', 'Impronta presentata ora:', 'Fingerprint presented now:'],
  ['dimentica', 'Dimentica la chiave salvata', 'Forget the saved key'],
  ['servePassword', 'Password per {0}', 'Password for {0}'],
  ['servePassphrase', 'Passphrase della chiave', 'Key passphrase'],
  ['ricorda', 'Non viene salvata.', 'It is not saved.'],
  ['connessioneChiusa', 'Connessione chiusa', 'Connection closed'],
  ['codiceUscita', 'Uscita con codice {0}', 'Exited with code {0}'],
  ['appuntiTitolo', 'Copia negli appunti', 'Copy to clipboard'],
  ['appuntiTesto', 'Il server vuole copiare {0} caratteri negli appunti.', 'The server wants to copy {0} characters to the clipboard.'],
  ['scaricato', 'Scaricato in {0}', 'Saved to {0}'],
  ['caricati', 'File caricati: {0}', 'Files uploaded: {0}'],
  ['eseguiDove', 'Mandare «{0}» alla scheda «{1}»?', 'Send “{0}” to the tab “{1}”?'],
  ['serveSessione', 'Apri prima una sessione.', 'Open a session first.'],
  ['generaChiave', 'Genera ed25519', 'Generate ed25519'],
  ['chiavePrivata', 'Chiave privata (formato OpenSSH o PEM)', 'Private key (OpenSSH or PEM format)'],
  ['lingua', 'Lingua: dal sistema (italiano)', 'Language: from the system (English)'],
  ['fuori', 'Accedi con il tuo account per avere macchine, chiavi e snippet anche sugli altri dispositivi.', 'Sign in with your account to have machines, keys and snippets on your other devices too.'],
  ['esciConferma', 'Uscendo, la chiave della cassaforte viene cancellata da questo dispositivo. Per rientrare servirà la password. Le macchine già scaricate restano.', 'Signing out deletes the vault key from this device. You will need the password to come back. Machines already downloaded stay here.'],
  ['statoPronta', 'Cassaforte aperta', 'Vault open'],
  ['statoBloccata', 'Cassaforte da aprire', 'Vault locked'],
  ['statoDaCreare', 'Nessuna cassaforte su questo account', 'No vault on this account'],
  ['statoServe', 'Questo dispositivo va collegato', 'This device needs to be linked'],
  ['statoAllarme', 'Il server ha mostrato dati che non tornano: la sync è ferma finché non riapri con la password.', 'The server showed inconsistent data: sync is stopped until you reopen with the password.'],
  ['statoAltro', 'Su questo dispositivo ci sono i dati di un altro account. Per usare questo account vanno tolti.', 'This device holds another account\'s data. It must be removed to use this account.'],
  ['togliConferma', 'Le macchine, le chiavi e gli snippet su questo dispositivo verranno cancellati. Le copie nella cassaforte dell\'altro account restano.', 'Machines, keys and snippets on this device will be deleted. The copies in the other account\'s vault stay.'],
  ['togliNonInviati', 'Su questo dispositivo ci sono modifiche che non sono mai arrivate nella cassaforte dell\'altro account: togliendo i dati andranno perse per sempre. Per salvarle annulla, esci, rientra con quell\'account, apri la cassaforte e lascia finire la sincronizzazione.', 'This device has changes that never reached the other account\'s vault: removing the data loses them forever. To keep them, cancel, sign out, sign back in with that account, open the vault and let the sync finish.'],
  ['togliComunque', 'Togli e perdi le modifiche', 'Remove and lose changes'],
  ['passwordNuova', 'Password della cassaforte (almeno 10 caratteri)', 'Vault password (at least 10 characters)'],
  ['passwordDiverse', 'Le password non coincidono o sono troppo corte.', 'The passwords do not match or are too short.'],
  ['recuperoTitolo', 'Conserva il codice di recupero', 'Keep your recovery code'],
  ['recuperoTesto', 'È l\'unico modo di aprire la cassaforte se dimentichi la password. Viene mostrato una volta sola.', 'It is the only way to open the vault if you forget the password. It is shown only once.'],
  ['recuperoSpunta', 'L\'ho salvato in un posto sicuro', 'I saved it somewhere safe'],
  ['revocaConferma', 'Revocare «{0}»? Non potrà più sincronizzare.', 'Revoke “{0}”? It will no longer be able to sync.'],
  ['syncFatta', 'Sincronizzato: {0} ricevuti, {1} inviati', 'Synced: {0} received, {1} sent'],
  ['syncOk', 'Sincronizzata', 'Synced'],
  ['syncFuori', 'Locale', 'Local'],
  ['syncBloccata', 'Bloccata', 'Locked'],
  ['syncErrore', 'Sync ferma', 'Sync stopped'],
  ['avvioTitolo', 'Tessivar non può aprire i dati', 'Tessivar cannot open its data'],
  ['avvioPortachiavi', 'Il portachiavi del sistema non risponde. Su Linux serve un Secret Service attivo (GNOME Keyring o KWallet): installa il pacchetto gnome-keyring, poi riapri Tessivar. Senza non si salvano segreti in chiaro.', 'The system keychain is not responding. On Linux an active Secret Service is required (GNOME Keyring or KWallet): install the gnome-keyring package, then reopen Tessivar. Secrets are never saved in clear text instead.'],
  ['avvioIlleggibile', 'L\'archivio locale non si apre: la sua chiave non è più nel portachiavi. Puoi metterlo da parte e ripartire: i dati nella cassaforte si riscaricano.', 'The local archive cannot be opened: its key is no longer in the keychain. You can set it aside and start again: data in the vault will download again.'],
  ['accantona', 'Metti da parte e riparti', 'Set aside and restart'],
];

// Every error text, [code, Italian, English].
const ERRORI = [
  ['modulo', 'Controlla i campi.', 'Check the fields.'],
  ['collegamento', 'Il file remoto è un collegamento.', 'The remote file is a link.'],
  ['archivio', 'Errore dell\'archivio locale.', 'Local archive error.'],
  ['portachiavi', 'Il portachiavi del sistema non risponde.', 'The system keychain is not responding.'],
  ['login', 'Login non riuscito.', 'Sign-in failed.'],
  ['accesso_negato', 'Accesso negato.', 'Access denied.'],
  ['chiave', 'Chiave privata non valida o passphrase sbagliata.', 'Invalid private key or wrong passphrase.'],
  ['agent', 'L\'agent SSH non è disponibile o non ha chiavi.', 'The SSH agent is unavailable or has no keys.'],
  ['connessione', 'Connessione non riuscita.', 'Connection failed.'],
  ['serve_password', 'Serve una password salvata per il jump host.', 'The jump host needs a saved password.'],
  ['chiave_mancante', 'La chiave di questa macchina non c\'è.', 'This machine\'s key is missing.'],
  ['macchina_sparita', 'Macchina non trovata.', 'Machine not found.'],
  ['salti_ciclo', 'I jump host formano un ciclo.', 'The jump hosts form a loop.'],
  ['salto_sparito', 'Il jump host non esiste più.', 'The jump host no longer exists.'],
  ['chiave_in_uso', 'Una macchina usa ancora questa chiave.', 'A machine still uses this key.'],
  ['annullato', 'Annullato.', 'Cancelled.'],
  ['sessione', 'Sessione chiusa.', 'Session closed.'],
  ['sessione_chiusa', 'Sessione chiusa.', 'Session closed.'],
  ['seriale', 'Porta seriale non disponibile.', 'Serial port unavailable.'],
  ['telnet_non_confermato', 'Telnet richiede la conferma.', 'Telnet requires confirmation.'],
  ['file', 'Operazione sul file non riuscita.', 'File operation failed.'],
  ['appunti', 'Appunti non disponibili.', 'Clipboard unavailable.'],
  ['inoltro', 'Tunnel non riuscito.', 'Tunnel failed.'],
  ['sync_password_sbagliata', 'Password sbagliata.', 'Wrong password.'],
  ['sync_recupero_sbagliato', 'Codice di recupero sbagliato.', 'Wrong recovery code.'],
  ['sync_non_autorizzato', 'Questo account non è abilitato alla cassaforte.', 'This account is not enabled for the vault.'],
  ['sync_rete', 'Server della cassaforte non raggiungibile: controlla la connessione.', 'Vault server unreachable: check your connection.'],
  ['sync_gia_creata', 'Esiste già una cassaforte.', 'A vault already exists.'],
  ['sync_spenta', 'La cassaforte è stata cancellata da un altro dispositivo.', 'The vault was deleted from another device.'],
  ['sync_password_cambiata', 'La cassaforte è cambiata: riaprila con la password.', 'The vault changed: reopen it with the password.'],
  ['sync_revocato', 'Questo dispositivo è stato revocato.', 'This device has been revoked.'],
  ['sync_quota', 'Spazio della cassaforte esaurito.', 'Vault storage is full.'],
  ['sync_troppi_dispositivi', 'Troppi dispositivi su questo account.', 'Too many devices on this account.'],
  ['sync_buste_cambiate', 'Cambiata da un altro dispositivo: riprova.', 'Changed from another device: try again.'],
  ['sync_troppe_richieste', 'Troppe richieste: riprova tra poco.', 'Too many requests: try again shortly.'],
  ['sync_serve_login', 'Serve un nuovo accesso.', 'You need to sign in again.'],
  ['sync_account_diverso', 'Hai fatto l\'accesso con un altro account.', 'You signed in with a different account.'],
  ['sync_annullato', 'Accesso annullato.', 'Sign-in cancelled.'],
  ['sync_porta_login', 'La porta 47991 di questo PC è occupata: chiudi il programma che la usa e riprova l\'accesso.', 'Port 47991 on this PC is in use: close the program using it and sign in again.'],
  ['sync_sicurezza', 'Dati del server incoerenti: possibile manomissione.', 'Inconsistent server data: possible tampering.'],
  ['sync_altro_account', 'Dati di un altro account su questo dispositivo.', 'Another account\'s data is on this device.'],
  ['sync_non_inviati', 'Ci sono modifiche mai inviate alla cassaforte.', 'Some changes never reached the vault.'],
  ['sync_portachiavi', 'Il portachiavi del sistema non risponde.', 'The system keychain is not responding.'],
  ['sync_archivio', 'Errore dell\'archivio locale.', 'Local archive error.'],
  ['sync_ignoto', 'Errore imprevisto.', 'Unexpected error.'],
];

test('the fixed wordings, in both languages', () => {
  for (const [k, it, en] of TESTI_FISSI) {
    assert.equal(TESTI.it[k], it, `it.${k}`);
    assert.equal(TESTI.en[k], en, `en.${k}`);
  }
});

test('every error code has its wording in both languages, and no other code has one', () => {
  for (const [codice, it, en] of ERRORI) {
    assert.equal(TESTI.it.err[codice], it, `it.err.${codice}`);
    assert.equal(TESTI.en.err[codice], en, `en.err.${codice}`);
  }
  assert.deepEqual(Object.keys(TESTI.it.err).sort(), ERRORI.map(([codice]) => codice).sort());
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

// The page has no wording of its own for what an engine reports: the base text of the code, a space and the detail
// exactly as the core sent it, whatever other keys the object carries; and the tables hold the 162 keys and the 45
// codes, nothing for engine texts beside them.
test('testoErrore shows the detail as it came, never a wording of its own', () => {
  const occupata = { codice: 'seriale', dettaglio: '/dev/ttyUSB0: Device or resource busy',
    causa: { codice: 'seriale_apertura', percorso: '/dev/ttyUSB0', errno: 16, sistema: 'Device or resource busy' } };
  const rifiutata = { codice: 'connessione', dettaglio: 'Connection refused',
    causa: { codice: 'telnet_rete', errno: 111, sistema: 'Connection refused' } };
  const casi = [
    [occupata, 'Serial port unavailable. /dev/ttyUSB0: Device or resource busy',
      'Porta seriale non disponibile. /dev/ttyUSB0: Device or resource busy'],
    [rifiutata, 'Connection failed. Connection refused', 'Connessione non riuscita. Connection refused'],
    [{ codice: 'seriale', causa: { codice: 'seriale_dati_stop' } }, 'Serial port unavailable.', 'Porta seriale non disponibile.'],
    [{ codice: 'sessione', dettaglio: 'sessione chiusa', causa: { codice: 'sessione_chiusa' } }, 'Session closed.', 'Sessione chiusa.'],
  ];
  for (const [e, en, it] of casi) {
    impostaLingua('en');
    assert.equal(testoErrore(e), en, JSON.stringify(e));
    impostaLingua('it');
    assert.equal(testoErrore(e), it, JSON.stringify(e));
  }
});

test('the tables hold 162 text keys and 45 error codes', () => {
  for (const lingua of ['it', 'en']) {
    assert.equal(Object.keys(TESTI[lingua]).filter((k) => k !== 'err').length, 162, lingua);
    assert.equal(Object.keys(TESTI[lingua].err).length, 45, lingua);
  }
});
