// Every text of the page, in Italian and English, with the same keys; `t` fills numbered placeholders and
// `testoErrore` turns a failed command into one sentence.

const it = {
  home: 'Home',
  snippet: 'Snippet',
  chiavi: 'Chiavi',
  impostazioni: 'Impostazioni',
  cerca: 'Cerca',
  nuovaSsh: 'Nuova macchina SSH',
  nuovaTelnet: 'Nuova connessione Telnet',
  nuovaSeriale: 'Nuova porta seriale',
  aggiungi: 'Aggiungi',
  aggiungiTitolo: 'Cosa vuoi aggiungere?',
  protoSsh: 'Terminale e file cifrati. Va nella cassaforte e sugli altri dispositivi.',
  protoTelnet: 'Non cifrato, per apparati vecchi. Resta solo su questo PC.',
  protoSeriale: 'Console via USB o porta seriale (/dev/tty*). Resta solo su questo PC.',
  benvenutoTitolo: 'Ti diamo il benvenuto in Tessivar',
  benvenutoSenza: 'Continua senza account',
  benvenutoTesto:
    'Hai già un account? Accedi per avere macchine, chiavi e snippet anche sugli altri dispositivi, cifrati nella cassaforte.',
  benvenutoNota: 'Senza account i dati restano solo su questo PC. Puoi accedere quando vuoi da Impostazioni.',
  tutti: 'Tutti',
  soloQui: 'Solo qui',
  nessunaMacchina: 'Nessuna macchina. Creane una o accedi alla cassaforte.',
  salva: 'Salva',
  annulla: 'Annulla',
  ok: 'OK',
  modifica: 'Modifica',
  elimina: 'Elimina',
  chiudi: 'Chiudi',
  file: 'File',
  nome: 'Nome',
  host: 'Host',
  porta: 'Porta',
  utente: 'Utente',
  gruppo: 'Gruppo',
  accesso: 'Accesso',
  password: 'Password',
  passwordLascia: 'Password (vuota = lascia quella salvata)',
  chiave: 'Chiave',
  chiaveNessuna: 'Nessuna chiave',
  metodoPassword: 'Password',
  metodoChiave: 'Chiave privata',
  metodoAgent: 'Agent SSH',
  riserve: 'Indirizzi di riserva (uno per riga)',
  salto: 'Jump host',
  saltoNessuno: 'Nessuno',
  eliminaConferma: 'Eliminare «{0}»?',
  percorsoPorta: 'Porta seriale',
  velocita: 'Velocità',
  bitDati: 'Bit di dati',
  parita: 'Parità',
  bitStop: 'Bit di stop',
  flusso: 'Controllo di flusso',
  paritaNessuna: 'Nessuna',
  paritaPari: 'Pari',
  paritaDispari: 'Dispari',
  flussoNessuno: 'Nessuno',
  portaAMano: 'Scrivi il percorso del dispositivo se non compare (es. /dev/ttyUSB0 o /dev/ttyACM0)',
  nonCifrato: 'NON CIFRATO',
  telnetTitolo: 'Telnet non è cifrato',
  telnetAvviso:
    'Password e dati viaggiano leggibili sulla rete: chiunque sia sul percorso può vederli. Tessivar non salva e non invia password per Telnet: le scrivi tu nel terminale, se decidi di farlo.',
  telnetConferma: 'Ho capito, collegati',
  soloLocale: 'Telnet e seriale restano su questo dispositivo e non vanno nella cassaforte.',
  impronteTitolo: 'Host mai visto',
  impronteTesto: "Prima connessione a {0}{1}. Controlla che l'impronta sia quella del server:",
  impronteSalto: ' (jump host)',
  fidati: 'Mi fido, collegati',
  impronteAltroTitolo: 'Host già noto con una chiave di altro tipo',
  impronteAltroTesto:
    'Per {0}{1} è già salvata una chiave di tipo {2}, ma ora ne presenta una di tipo {3}. Un server può avere più chiavi, però potrebbe anche esserci qualcuno in mezzo: confronta questa impronta con quella del server prima di accettare.',
  fidatiAltro: 'Aggiungi la chiave e collegati',
  collegamentoTitolo: 'Il file remoto è un collegamento',
  collegamentoScrivi: 'Scrivi sul file puntato',
  collegamentoTesto:
    "Nella cartella c'è già un collegamento con quel nome: il caricamento scriverebbe sul file a cui punta, non su un file nuovo. Controlla la destinazione prima di continuare.",
  cambiataTitolo: 'La chiave del server è cambiata',
  cambiataTesto:
    'La chiave di {0} non è quella salvata. Può essere un server reinstallato oppure qualcuno in mezzo alla connessione. Connessione bloccata.',
  cambiataNuova: 'Impronta presentata ora:',
  dimentica: 'Dimentica la chiave salvata',
  servePassword: 'Password per {0}',
  servePassphrase: 'Passphrase della chiave',
  ricorda: 'Non viene salvata.',
  connessioneChiusa: 'Connessione chiusa',
  codiceUscita: 'Uscita con codice {0}',
  riconnetti: 'Riconnetti',
  collegamento: 'Collegamento…',
  appuntiTitolo: 'Copia negli appunti',
  appuntiTesto: 'Il server vuole copiare {0} caratteri negli appunti.',
  consenti: 'Consenti',
  su: 'Su',
  aggiorna: 'Aggiorna',
  nuovaCartella: 'Nuova cartella',
  carica: 'Carica',
  scarica: 'Scarica',
  rinomina: 'Rinomina',
  dimensione: 'Dimensione',
  modificato: 'Modificato',
  permessi: 'Permessi',
  cartellaVuota: 'Cartella vuota',
  nomeNuovo: 'Nuovo nome',
  scaricato: 'Scaricato in {0}',
  caricati: 'File caricati: {0}',
  trasferimento: 'Trasferimento',
  nuovoSnippet: 'Nuovo snippet',
  comando: 'Comando',
  esegui: 'Esegui',
  eseguiDove: 'Mandare «{0}» alla scheda «{1}»?',
  nessunoSnippet: 'Nessuno snippet.',
  serveSessione: 'Apri prima una sessione.',
  generaChiave: 'Genera ed25519',
  importaChiave: 'Importa chiave',
  chiavePrivata: 'Chiave privata (formato OpenSSH o PEM)',
  passphrase: 'Passphrase',
  copia: 'Copia',
  copiaPubblica: 'Copia la chiave pubblica',
  copiato: 'Copiato',
  nessunaChiave: 'Nessuna chiave.',
  aspetto: 'Aspetto',
  tema: 'Tema',
  temaSistema: 'Sistema',
  temaChiaro: 'Chiaro',
  temaScuro: 'Scuro',
  lingua: 'Lingua: dal sistema (italiano)',
  account: 'Account',
  accedi: 'Accedi',
  esci: 'Esci',
  sincronizza: 'Sincronizza',
  fuori: 'Accedi con il tuo account per avere macchine, chiavi e snippet anche sugli altri dispositivi.',
  esciConferma:
    'Uscendo, la chiave della cassaforte viene cancellata da questo dispositivo. Per rientrare servirà la password. Le macchine già scaricate restano.',
  statoPronta: 'Cassaforte aperta',
  statoBloccata: 'Cassaforte da aprire',
  statoDaCreare: 'Nessuna cassaforte su questo account',
  statoServe: 'Questo dispositivo va collegato',
  statoAllarme:
    'Il server ha mostrato dati che non tornano: la sync è ferma finché non riapri con la password.',
  statoAltro:
    'Su questo dispositivo ci sono i dati di un altro account. Per usare questo account vanno tolti.',
  togliDati: 'Togli i dati',
  togliConferma:
    "Le macchine, le chiavi e gli snippet su questo dispositivo verranno cancellati. Le copie nella cassaforte dell'altro account restano.",
  togliNonInviati:
    "Su questo dispositivo ci sono modifiche che non sono mai arrivate nella cassaforte dell'altro account: togliendo i dati andranno perse per sempre. Per salvarle annulla, esci, rientra con quell'account, apri la cassaforte e lascia finire la sincronizzazione.",
  togliComunque: 'Togli e perdi le modifiche',
  collega: 'Collega',
  crea: 'Crea',
  apri: 'Apri',
  recupero: 'Usa il codice di recupero',
  codiceRecupero: 'Codice di recupero',
  passwordNuova: 'Password della cassaforte (almeno 10 caratteri)',
  passwordRipeti: 'Ripeti la password',
  passwordDiverse: 'Le password non coincidono o sono troppo corte.',
  recuperoTitolo: 'Conserva il codice di recupero',
  recuperoTesto: "È l'unico modo di aprire la cassaforte se dimentichi la password. Viene mostrato una volta sola.",
  recuperoSpunta: "L'ho salvato in un posto sicuro",
  dispositivi: 'Dispositivi',
  questo: 'questo',
  revoca: 'Revoca',
  revocaConferma: 'Revocare «{0}»? Non potrà più sincronizzare.',
  revocato: 'Revocato',
  hostNoti: 'Host noti',
  nessunHost: 'Nessun host salvato.',
  syncFatta: 'Sincronizzato: {0} ricevuti, {1} inviati',
  syncOk: 'Sincronizzata',
  syncFuori: 'Locale',
  syncBloccata: 'Bloccata',
  syncErrore: 'Sync ferma',
  avvioTitolo: 'Tessivar non può aprire i dati',
  avvioPortachiavi:
    'Il portachiavi del sistema non risponde. Su Linux serve un Secret Service attivo (GNOME Keyring o KWallet): installa il pacchetto gnome-keyring, poi riapri Tessivar. Senza non si salvano segreti in chiaro.',
  avvioIlleggibile:
    "L'archivio locale non si apre: la sua chiave non è più nel portachiavi. Puoi metterlo da parte e ripartire: i dati nella cassaforte si riscaricano.",
  accantona: 'Metti da parte e riparti',
  riprova: 'Riprova',
  err: {
    modulo: 'Controlla i campi.',
    collegamento: 'Il file remoto è un collegamento.',
    archivio: "Errore dell'archivio locale.",
    portachiavi: 'Il portachiavi del sistema non risponde.',
    login: 'Login non riuscito.',
    accesso_negato: 'Accesso negato.',
    chiave: 'Chiave privata non valida o passphrase sbagliata.',
    agent: "L'agent SSH non è disponibile o non ha chiavi.",
    connessione: 'Connessione non riuscita.',
    serve_password: 'Serve una password salvata per il jump host.',
    chiave_mancante: "La chiave di questa macchina non c'è.",
    macchina_sparita: 'Macchina non trovata.',
    salti_ciclo: 'I jump host formano un ciclo.',
    salto_sparito: 'Il jump host non esiste più.',
    chiave_in_uso: 'Una macchina usa ancora questa chiave.',
    annullato: 'Annullato.',
    sessione: 'Sessione chiusa.',
    sessione_chiusa: 'Sessione chiusa.',
    seriale: 'Porta seriale non disponibile.',
    telnet_non_confermato: 'Telnet richiede la conferma.',
    file: 'Operazione sul file non riuscita.',
    appunti: 'Appunti non disponibili.',
    inoltro: 'Tunnel non riuscito.',
    sync_password_sbagliata: 'Password sbagliata.',
    sync_recupero_sbagliato: 'Codice di recupero sbagliato.',
    sync_non_autorizzato: 'Questo account non è abilitato alla cassaforte.',
    sync_rete: 'Server della cassaforte non raggiungibile: controlla la connessione.',
    sync_gia_creata: 'Esiste già una cassaforte.',
    sync_spenta: 'La cassaforte è stata cancellata da un altro dispositivo.',
    sync_password_cambiata: 'La cassaforte è cambiata: riaprila con la password.',
    sync_revocato: 'Questo dispositivo è stato revocato.',
    sync_quota: 'Spazio della cassaforte esaurito.',
    sync_troppi_dispositivi: 'Troppi dispositivi su questo account.',
    sync_buste_cambiate: 'Cambiata da un altro dispositivo: riprova.',
    sync_troppe_richieste: 'Troppe richieste: riprova tra poco.',
    sync_serve_login: 'Serve un nuovo accesso.',
    sync_account_diverso: "Hai fatto l'accesso con un altro account.",
    sync_annullato: 'Accesso annullato.',
    sync_porta_login:
      'La porta 47991 di questo PC è occupata: chiudi il programma che la usa e riprova l\'accesso.',
    sync_sicurezza: 'Dati del server incoerenti: possibile manomissione.',
    sync_altro_account: 'Dati di un altro account su questo dispositivo.',
    sync_non_inviati: 'Ci sono modifiche mai inviate alla cassaforte.',
    sync_portachiavi: 'Il portachiavi del sistema non risponde.',
    sync_archivio: "Errore dell'archivio locale.",
    sync_ignoto: 'Errore imprevisto.',
  },
};

const en = {
  home: 'Home',
  snippet: 'Snippets',
  chiavi: 'Keys',
  impostazioni: 'Settings',
  cerca: 'Search',
  nuovaSsh: 'New SSH machine',
  nuovaTelnet: 'New Telnet connection',
  nuovaSeriale: 'New serial port',
  aggiungi: 'Add',
  aggiungiTitolo: 'What do you want to add?',
  protoSsh: 'Encrypted terminal and files. Goes into the vault and onto your other devices.',
  protoTelnet: 'Not encrypted, for older equipment. Stays on this PC only.',
  protoSeriale: 'Console over USB or a serial port (/dev/tty*). Stays on this PC only.',
  benvenutoTitolo: 'Welcome to Tessivar',
  benvenutoSenza: 'Continue without an account',
  benvenutoTesto:
    'Already have an account? Sign in to have machines, keys and snippets on your other devices too, encrypted in the vault.',
  benvenutoNota: 'Without an account your data stays on this PC only. You can sign in any time from Settings.',
  tutti: 'All',
  soloQui: 'This PC only',
  nessunaMacchina: 'No machines. Create one or sign in to your vault.',
  salva: 'Save',
  annulla: 'Cancel',
  ok: 'OK',
  modifica: 'Edit',
  elimina: 'Delete',
  chiudi: 'Close',
  file: 'Files',
  nome: 'Name',
  host: 'Host',
  porta: 'Port',
  utente: 'User',
  gruppo: 'Group',
  accesso: 'Sign-in method',
  password: 'Password',
  passwordLascia: 'Password (empty = keep the saved one)',
  chiave: 'Key',
  chiaveNessuna: 'No key',
  metodoPassword: 'Password',
  metodoChiave: 'Private key',
  metodoAgent: 'SSH agent',
  riserve: 'Fallback addresses (one per line)',
  salto: 'Jump host',
  saltoNessuno: 'None',
  eliminaConferma: 'Delete “{0}”?',
  percorsoPorta: 'Serial port',
  velocita: 'Speed',
  bitDati: 'Data bits',
  parita: 'Parity',
  bitStop: 'Stop bits',
  flusso: 'Flow control',
  paritaNessuna: 'None',
  paritaPari: 'Even',
  paritaDispari: 'Odd',
  flussoNessuno: 'None',
  portaAMano: 'Type the device path if it is not listed (e.g. /dev/ttyUSB0 or /dev/ttyACM0)',
  nonCifrato: 'NOT ENCRYPTED',
  telnetTitolo: 'Telnet is not encrypted',
  telnetAvviso:
    'Passwords and data travel readable over the network: anyone on the path can see them. Tessivar neither saves nor sends Telnet passwords: you type them in the terminal, if you decide to.',
  telnetConferma: 'I understand, connect',
  soloLocale: 'Telnet and serial stay on this device and do not go into the vault.',
  impronteTitolo: 'Unknown host',
  impronteTesto: "First connection to {0}{1}. Check that this is the server's fingerprint:",
  impronteSalto: ' (jump host)',
  fidati: 'Trust and connect',
  impronteAltroTitolo: 'Known host with a key of another type',
  impronteAltroTesto:
    "A {2} key is already saved for {0}{1}, but it now presents a {3} key. A server may have several keys, but someone could also be intercepting the connection: compare this fingerprint with the server's before accepting.",
  fidatiAltro: 'Add the key and connect',
  collegamentoTitolo: 'The remote file is a link',
  collegamentoScrivi: 'Write to the linked file',
  collegamentoTesto:
    'The folder already has a link with that name: the upload would write to the file it points to, not to a new file. Check the destination before continuing.',
  cambiataTitolo: 'The server key has changed',
  cambiataTesto:
    'The key of {0} is not the saved one. The server may have been reinstalled, or someone may be intercepting the connection. Connection blocked.',
  cambiataNuova: 'Fingerprint presented now:',
  dimentica: 'Forget the saved key',
  servePassword: 'Password for {0}',
  servePassphrase: 'Key passphrase',
  ricorda: 'It is not saved.',
  connessioneChiusa: 'Connection closed',
  codiceUscita: 'Exited with code {0}',
  riconnetti: 'Reconnect',
  collegamento: 'Connecting…',
  appuntiTitolo: 'Copy to clipboard',
  appuntiTesto: 'The server wants to copy {0} characters to the clipboard.',
  consenti: 'Allow',
  su: 'Up',
  aggiorna: 'Refresh',
  nuovaCartella: 'New folder',
  carica: 'Upload',
  scarica: 'Download',
  rinomina: 'Rename',
  dimensione: 'Size',
  modificato: 'Modified',
  permessi: 'Permissions',
  cartellaVuota: 'Empty folder',
  nomeNuovo: 'New name',
  scaricato: 'Saved to {0}',
  caricati: 'Files uploaded: {0}',
  trasferimento: 'Transfer',
  nuovoSnippet: 'New snippet',
  comando: 'Command',
  esegui: 'Run',
  eseguiDove: 'Send “{0}” to the tab “{1}”?',
  nessunoSnippet: 'No snippets.',
  serveSessione: 'Open a session first.',
  generaChiave: 'Generate ed25519',
  importaChiave: 'Import key',
  chiavePrivata: 'Private key (OpenSSH or PEM format)',
  passphrase: 'Passphrase',
  copia: 'Copy',
  copiaPubblica: 'Copy public key',
  copiato: 'Copied',
  nessunaChiave: 'No keys.',
  aspetto: 'Appearance',
  tema: 'Theme',
  temaSistema: 'System',
  temaChiaro: 'Light',
  temaScuro: 'Dark',
  lingua: 'Language: from the system (English)',
  account: 'Account',
  accedi: 'Sign in',
  esci: 'Sign out',
  sincronizza: 'Sync',
  fuori: 'Sign in with your account to have machines, keys and snippets on your other devices too.',
  esciConferma:
    'Signing out deletes the vault key from this device. You will need the password to come back. Machines already downloaded stay here.',
  statoPronta: 'Vault open',
  statoBloccata: 'Vault locked',
  statoDaCreare: 'No vault on this account',
  statoServe: 'This device needs to be linked',
  statoAllarme: 'The server showed inconsistent data: sync is stopped until you reopen with the password.',
  statoAltro: "This device holds another account's data. It must be removed to use this account.",
  togliDati: 'Remove the data',
  togliConferma:
    "Machines, keys and snippets on this device will be deleted. The copies in the other account's vault stay.",
  togliNonInviati:
    "This device has changes that never reached the other account's vault: removing the data loses them forever. To keep them, cancel, sign out, sign back in with that account, open the vault and let the sync finish.",
  togliComunque: 'Remove and lose changes',
  collega: 'Link',
  crea: 'Create',
  apri: 'Open',
  recupero: 'Use the recovery code',
  codiceRecupero: 'Recovery code',
  passwordNuova: 'Vault password (at least 10 characters)',
  passwordRipeti: 'Repeat the password',
  passwordDiverse: 'The passwords do not match or are too short.',
  recuperoTitolo: 'Keep your recovery code',
  recuperoTesto: 'It is the only way to open the vault if you forget the password. It is shown only once.',
  recuperoSpunta: 'I saved it somewhere safe',
  dispositivi: 'Devices',
  questo: 'this one',
  revoca: 'Revoke',
  revocaConferma: 'Revoke “{0}”? It will no longer be able to sync.',
  revocato: 'Revoked',
  hostNoti: 'Known hosts',
  nessunHost: 'No saved hosts.',
  syncFatta: 'Synced: {0} received, {1} sent',
  syncOk: 'Synced',
  syncFuori: 'Local',
  syncBloccata: 'Locked',
  syncErrore: 'Sync stopped',
  avvioTitolo: 'Tessivar cannot open its data',
  avvioPortachiavi:
    'The system keychain is not responding. On Linux an active Secret Service is required (GNOME Keyring or KWallet): install the gnome-keyring package, then reopen Tessivar. Secrets are never saved in clear text instead.',
  avvioIlleggibile:
    'The local archive cannot be opened: its key is no longer in the keychain. You can set it aside and start again: data in the vault will download again.',
  accantona: 'Set aside and restart',
  riprova: 'Try again',
  err: {
    modulo: 'Check the fields.',
    collegamento: 'The remote file is a link.',
    archivio: 'Local archive error.',
    portachiavi: 'The system keychain is not responding.',
    login: 'Sign-in failed.',
    accesso_negato: 'Access denied.',
    chiave: 'Invalid private key or wrong passphrase.',
    agent: 'The SSH agent is unavailable or has no keys.',
    connessione: 'Connection failed.',
    serve_password: 'The jump host needs a saved password.',
    chiave_mancante: "This machine's key is missing.",
    macchina_sparita: 'Machine not found.',
    salti_ciclo: 'The jump hosts form a loop.',
    salto_sparito: 'The jump host no longer exists.',
    chiave_in_uso: 'A machine still uses this key.',
    annullato: 'Cancelled.',
    sessione: 'Session closed.',
    sessione_chiusa: 'Session closed.',
    seriale: 'Serial port unavailable.',
    telnet_non_confermato: 'Telnet requires confirmation.',
    file: 'File operation failed.',
    appunti: 'Clipboard unavailable.',
    inoltro: 'Tunnel failed.',
    sync_password_sbagliata: 'Wrong password.',
    sync_recupero_sbagliato: 'Wrong recovery code.',
    sync_non_autorizzato: 'This account is not enabled for the vault.',
    sync_rete: 'Vault server unreachable: check your connection.',
    sync_gia_creata: 'A vault already exists.',
    sync_spenta: 'The vault was deleted from another device.',
    sync_password_cambiata: 'The vault changed: reopen it with the password.',
    sync_revocato: 'This device has been revoked.',
    sync_quota: 'Vault storage is full.',
    sync_troppi_dispositivi: 'Too many devices on this account.',
    sync_buste_cambiate: 'Changed from another device: try again.',
    sync_troppe_richieste: 'Too many requests: try again shortly.',
    sync_serve_login: 'You need to sign in again.',
    sync_account_diverso: 'You signed in with a different account.',
    sync_annullato: 'Sign-in cancelled.',
    sync_porta_login: 'Port 47991 on this PC is in use: close the program using it and sign in again.',
    sync_sicurezza: 'Inconsistent server data: possible tampering.',
    sync_altro_account: "Another account's data is on this device.",
    sync_non_inviati: 'Some changes never reached the vault.',
    sync_portachiavi: 'The system keychain is not responding.',
    sync_archivio: 'Local archive error.',
    sync_ignoto: 'Unexpected error.',
  },
};

export const TESTI = { it, en };

// Codes whose detail text says what happened (an unreachable host, a busy port); every other detail stays hidden.
const CON_DETTAGLIO = new Set(['connessione', 'seriale', 'login', 'agent']);

export let lingua = 'en';
let tabella = en;

function linguaDelBrowser() {
  return typeof navigator !== 'undefined' && navigator.language ? navigator.language : '';
}

export function impostaLingua(codice) {
  const c = String(codice || 'en').toLowerCase();
  lingua = c.startsWith('it') ? 'it' : 'en';
  tabella = TESTI[lingua];
  return lingua;
}

// One pass over the text: a value that itself holds "{1}" is put in as it is and never read again.
export function t(chiave, ...argomenti) {
  const testo = Object.prototype.hasOwnProperty.call(tabella, chiave) && chiave !== 'err' ? tabella[chiave] : chiave;
  if (argomenti.length === 0) return testo;
  return testo.replace(/\{(\d+)\}/g, (tutto, n) => (Number(n) < argomenti.length ? String(argomenti[Number(n)]) : tutto));
}

export function testoErrore(errore) {
  const codice = errore && typeof errore === 'object' && typeof errore.codice === 'string' ? errore.codice : '';
  const err = tabella.err;
  const base = Object.prototype.hasOwnProperty.call(err, codice) ? err[codice] : err.sync_ignoto;
  const dettaglio = errore && typeof errore === 'object' ? errore.dettaglio : null;
  if (CON_DETTAGLIO.has(codice) && typeof dettaglio === 'string' && dettaglio !== '') return base + ' ' + dettaglio;
  return base;
}

impostaLingua(linguaDelBrowser());

// The file tab's formats and remote paths: sizes, dates, permission bits, a parent folder and a joined path.

const UNITA = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function misura(n) {
  let valore = Number(n) || 0;
  let u = 0;
  while (valore >= 1024 && u < UNITA.length - 1) {
    valore /= 1024;
    u++;
  }
  return u === 0 ? `${Math.round(valore)} B` : `${valore.toFixed(1)} ${UNITA[u]}`;
}

export function dataFile(s) {
  if (s === null || s === undefined || s === 0) return '';
  const locale = lingua === 'it' ? 'it-IT' : 'en-GB';
  return new Date(s * 1000).toLocaleString(locale, { dateStyle: 'short', timeStyle: 'short' });
}

export function permessi(p) {
  if (p === null || p === undefined) return '';
  return (p & 0o7777).toString(8).padStart(4, '0');
}

export function genitore(p) {
  if (p === '/' || !p.includes('/')) return p;
  const senzaFine = p.endsWith('/') ? p.slice(0, -1) : p;
  const resto = senzaFine.slice(0, senzaFine.lastIndexOf('/'));
  return resto === '' ? '/' : resto;
}

export function unisci(c, n) {
  return c.endsWith('/') ? c + n : c + '/' + n;
}
