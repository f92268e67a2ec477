// The archive file: format, strict content reader, the key in a real gnome-keyring, atomic saves.
#include "nucleo/modello/archivio.hpp"

#include "motori/cassaforte/canonico.hpp"
#include "nucleo/test/segreti_privati.hpp"
#include "prove/processo.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessivar::nucleo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> leggi_byte(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void scrivi_byte(const fs::path& p, const std::vector<std::uint8_t>& b) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the caller opens it.
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                               static_cast<std::streamsize>(b.size()));
}

// An archive file of any plaintext, sealed the way the format says (header as associated data).
std::vector<std::uint8_t> sigilla(std::string_view testo, const Segreto& chiave) {
    std::vector<std::uint8_t> file(intestazione_archivio.begin(), intestazione_archivio.end());
    // The first 20 bytes are the header and the next 24 the nonce; the ciphertext starts at 44 and
    // ends with a 16-byte tag.
    file.resize(44);
    randombytes_buf(file.data() + 20, 24);
    // The final size is set before the encryption takes its pointers, since growing the vector may
    // move it.
    file.resize(44 + testo.size() + 16);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(file.data() + 44, &n, reinterpret_cast<const unsigned char*>(testo.data()),
                                               testo.size(), file.data(), 20, nullptr, file.data() + 20, chiave.data());
    return file;
}

// Mixes the cases a round trip could lose: null data, a negative timestamp, a local entry, and one
// account with most fields set beside one left at its defaults.
Contenuto contenuto_esempio() {
    Contenuto c;
    c.record.push_back({"profile", "p1", 5, {{"name", "Alpha"}, {"port", 22}, {"password", nullptr}}});
    c.record.push_back({"snippet", "s1", -7, nullptr});
    c.solo_qui.push_back({{"id", "t"}, {"protocollo", "telnet"}, {"port", 23}});
    c.legato_a = "uid-1";
    StatoConto sc;
    sc.base = {{"doc", "abc"}};
    sc.visto = cassaforte::Visto{4, "ff"};
    sc.dispositivo = "dev";
    sc.revocato = true;
    c.conti["uid-1"] = sc;
    c.conti["uid-0"] = StatoConto{};
    c.benvenuto = true;
    return c;
}

class ArchivioTest : public ::testing::Test {
protected:
    void SetUp() override {
        prova::segreti_privati();
        // The key outlives an archive file, so one left by an earlier test would be taken up
        // again; each test has to start without it.
        ASSERT_TRUE(p.cancella_segreto(voce_chiave_archivio));
    }
    Archivio apri() {
        auto r = apri_archivio(percorso, p);
        if (!r) {
            // Records the failure and goes on with an empty archive, because a fatal assertion
            // cannot be used in a function that returns a value.
            ADD_FAILURE() << r.errore().messaggio();
            return {};
        }
        return std::move(r.valore());
    }
    // Gives nothing when the archive opens, so a test can compare the result directly with the
    // error it expects.
    std::optional<ErroreArchivio> errore_apertura() {
        auto r = apri_archivio(percorso, p);
        if (!r) return r.errore();
        return std::nullopt;
    }
    std::vector<fs::path> file_cartella() const {
        std::vector<fs::path> tutti;
        // Bare names, so that a test can see at once whether a save left a temporary beside the
        // archive.
        for (const auto& v : fs::directory_iterator(percorso.parent_path())) tutti.push_back(v.path().filename());
        return tutti;
    }

    prove::CartellaTemporanea cartella;
    // Built from `cartella`, so it must stay declared after it: members are initialised in the
    // order of declaration.
    fs::path percorso = cartella / "dati" / "eu.varn.tessivar.desktop" / "archivio.bin";
    PortachiaviSistema p;
};

TEST_F(ArchivioTest, PrimoAvvioPoiSalvataggioERiapertura) {
    auto a = apri();
    EXPECT_EQ(a.contenuto, Contenuto{});
    EXPECT_FALSE(fs::exists(percorso));  // nothing is written until the first save
    // Opening alone has already stored a 32-byte key, although there is no file yet.
    auto chiave = p.leggi_segreto(voce_chiave_archivio);
    ASSERT_TRUE(chiave && *chiave);
    EXPECT_EQ(chiave->value().size(), 32u);

    a.contenuto = contenuto_esempio();
    ASSERT_TRUE(salva_archivio(a));
    // The file may be read and written by its owner alone, and the folder entered by its owner
    // alone.
    EXPECT_EQ(fs::status(percorso).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(percorso.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    std::string json;
    scrivi_contenuto(a.contenuto, json);
    // 60 bytes of overhead: 20 of header, 24 of nonce and 16 of tag.
    EXPECT_EQ(fs::file_size(percorso), json.size() + 60);
    EXPECT_EQ(apri().contenuto, contenuto_esempio());
    EXPECT_EQ(file_cartella(), std::vector<fs::path>{"archivio.bin"});

    // The key stays, the file goes: an empty archive under the old key, whose save recreates the file.
    fs::remove_all(percorso.parent_path());
    auto vuoto = apri();
    EXPECT_EQ(vuoto.contenuto, Contenuto{});
    // The key must be the one already in the keyring, not a new one made because the file was
    // missing.
    EXPECT_TRUE(vuoto.chiave == a.chiave);
    ASSERT_TRUE(salva_archivio(vuoto));
    EXPECT_TRUE(fs::exists(percorso));
}

TEST_F(ArchivioTest, FormatoDelContenuto) {
    Contenuto c;
    c.record.push_back({"setting", "app.accento", 1, {{"app.accento", "blu"}}});
    std::string json;
    scrivi_contenuto(c, json);
    // Compared as exact text, so a change in key order, spacing or the way null is written shows
    // up here.
    EXPECT_EQ(json, R"({"record":[{"tipo":"setting","id":"app.accento","aggiornato_ms":1,"dati":{"app.accento":"blu"}}],)"
                    R"("solo_qui":[],"legato_a":null,"conti":{},"benvenuto":false})");
    std::string stato;
    scrivi_stato_conto(contenuto_esempio().conti["uid-1"], stato);
    EXPECT_EQ(stato, R"({"base":{"doc":"abc"},"visto":{"contatore":4,"impronta":"ff"},"etag":null,"allarme":null,)"
                     R"("dispositivo":"dev","revocato":true,"impronta_chiave":null})");
}

TEST_F(ArchivioTest, FileDanneggiatiSonoIlleggibili) {
    auto a = apri();
    a.contenuto = contenuto_esempio();
    ASSERT_TRUE(salva_archivio(a));
    const auto buono = leggi_byte(percorso);
    struct Caso {
        const char* nome;
        std::function<void(std::vector<std::uint8_t>&)> guasta;
    };
    // Each case damages one part of the file or cuts it short. With 43 bytes the nonce is
    // incomplete, with 44 there is no room for a tag.
    const Caso casi[] = {
        {"header byte", [](auto& b) { b[3] ^= 1; }},
        {"nonce byte", [](auto& b) { b[30] ^= 1; }},
        {"ciphertext byte", [](auto& b) { b[50] ^= 0x80; }},
        {"tag byte", [](auto& b) { b.back() ^= 1; }},
        {"43 bytes", [](auto& b) { b.resize(43); }},
        {"44 bytes", [](auto& b) { b.resize(44); }},
        {"empty", [](auto& b) { b.clear(); }},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        // Starts from the good bytes each time, so that damage does not add up from case to case.
        auto b = buono;
        c.guasta(b);
        scrivi_byte(percorso, b);
        EXPECT_EQ(errore_apertura(), illeggibile());
    }
    scrivi_byte(percorso, buono);
    // The good file opens again, which shows that the failed attempts changed neither the key nor
    // the content.
    EXPECT_EQ(apri().contenuto, contenuto_esempio());
    ASSERT_TRUE(p.cancella_segreto(voce_chiave_archivio));  // a file without its key
    EXPECT_EQ(errore_apertura(), illeggibile());
    // One byte short of the 32 a key needs.
    ASSERT_TRUE(p.scrivi_segreto(voce_chiave_archivio, std::vector<std::uint8_t>(31, 1)));
    EXPECT_EQ(errore_apertura(), illeggibile());
    fs::remove(percorso);
    EXPECT_EQ(errore_apertura(), illeggibile());  // a key of the wrong length, with or without a file
}

TEST_F(ArchivioTest, LettoreSeveroDelContenuto) {
    // Keeps the key from the keyring, so that the files made below decrypt and only the content
    // reader can refuse them.
    const auto chiave = apri().chiave.copia();
    // Opening did not create the folder, and the files here are written without a save.
    fs::create_directories(percorso.parent_path());
    struct Caso {
        std::string json;
        bool apre;
    };
    // Unknown keys and outer spaces are accepted, and legato_a and benvenuto may be missing. A
    // missing required key, a repeated field, a wrong type or text after the end is refused. The
    // one without braces gives the five fields as an array, by position.
    const Caso casi[] = {
        {R"({"record":[],"solo_qui":[],"conti":{}})", true},
        {R"({"record":[],"solo_qui":[],"conti":{},"legato_a":null,"benvenuto":true,"altro":[1,{"x":2}]})", true},
        {R"( {"record":[],"solo_qui":[],"conti":{}} )", true},
        {R"({"record":[],"solo_qui":[]})", false},
        {R"({"solo_qui":[],"conti":{}})", false},
        {R"({"record":[],"solo_qui":[],"conti":{},"benvenuto":false,"benvenuto":true})", false},
        {R"({"record":[],"record":[],"solo_qui":[],"conti":{}})", false},
        {R"({"record":[],"solo_qui":[],"conti":{}}x)", false},
        {R"({"record":[],"solo_qui":[],"conti":{},"benvenuto":1})", false},
        {R"({"record":[],"solo_qui":[],"conti":{},"legato_a":5})", false},
        {R"({"record":[{"tipo":"x","id":"y","aggiornato_ms":1}],"solo_qui":[],"conti":{}})", false},
        {R"({"record":[],"solo_qui":[],"conti":{"u":{"base":{}}}})", false},
        {R"({"record":[],"solo_qui":[],"conti":{"u":{"base":{},"revocato":false},"u":{"base":{},"revocato":false}}})", true},
        {R"({"record":[],"solo_qui":[],"conti":{"u":{"base":{"d":"1","d":"2"},"revocato":false}}})", true},
        {R"({"record":[],"solo_qui":[],"conti":{"u":{"base":{},"revocato":false,"visto":null,"etag":null}}})", true},
        {"[[],[],null,{},false]", true},
        {"", false},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.json);
        scrivi_byte(percorso, sigilla(c.json, chiave));
        auto e = errore_apertura();
        if (c.apre)
            EXPECT_FALSE(e) << e->messaggio();
        else
            EXPECT_EQ(e, illeggibile());
    }
}

// A key held twice in "conti" or in a "base": the later entry wins, the rest of the archive reads as usual.
TEST(Contenuto, ChiaveRipetutaVinceLUltima) {
    // Account "u" comes twice with "v" in between, so the later value has to find its entry again
    // and not just the last one read.
    const auto c = leggi_contenuto(
        R"({"record":[],"solo_qui":[],"conti":{)"
        R"("u":{"base":{"d":"1"},"revocato":false,"etag":"vecchio"},)"
        R"("v":{"base":{"d":"1","e":"x","d":"2"},"revocato":false},)"
        R"("u":{"base":{},"revocato":true,"etag":"nuovo"}}})");
    ASSERT_EQ(c.conti.size(), 2u);
    const auto& u = c.conti.at("u");
    // The second "u" replaces the first as a whole: its empty base does not keep "d" from the
    // earlier one.
    EXPECT_TRUE(u.base.empty());
    EXPECT_TRUE(u.revocato);
    EXPECT_EQ(u.etag, "nuovo");
    EXPECT_EQ(c.conti.at("v").base, (decltype(u.base){{"d", "2"}, {"e", "x"}}));
}

TEST_F(ArchivioTest, SoloLAssenzaContaComeFileAssente) {
    // Puts a key in the keyring first, so that only the file is out of the ordinary at the next
    // opening.
    apri();
    fs::create_directories(percorso.parent_path());
    // The link points to its own name. Taking this for a missing file would give an empty archive,
    // and the next save would write over whatever is there.
    fs::create_symlink("archivio.bin", percorso);  // a loop: the file cannot be looked at, but it is not absent
    auto e = errore_apertura();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tipo, ErroreArchivio::Tipo::Disco);
    // The exact text carries the system's message for a loop of links.
    EXPECT_EQ(e->messaggio(), "disco: Too many levels of symbolic links");
}

// Tests run as root here, so a read-only folder would not refuse the write; a file-size limit makes the disk
// refuse it instead (EFBIG), which is the same failure seen from the program.
TEST_F(ArchivioTest, SalvataggioFallitoLasciaIlFileVecchio) {
    auto a = apri();
    a.contenuto = contenuto_esempio();
    ASSERT_TRUE(salva_archivio(a));
    const auto vecchio = leggi_byte(percorso);
    // Makes the new content much larger than the 1000 bytes allowed below, so the write cannot
    // finish.
    for (int i = 0; i < 200; ++i) a.contenuto.record.push_back({"snippet", std::to_string(i), i, {{"n", i}}});

    rlimit prima{};
    getrlimit(RLIMIT_FSIZE, &prima);
    // By default this signal ends the process; when it is ignored, the write fails with an error
    // that the save can report.
    auto segnale = signal(SIGXFSZ, SIG_IGN);
    rlimit limite = prima;
    // Only the soft limit is lowered, so it can be raised again up to the unchanged hard limit.
    limite.rlim_cur = 1000;
    setrlimit(RLIMIT_FSIZE, &limite);
    auto salvato = salva_archivio(a);
    // Limit and signal are restored before the assertions, which may leave the test early and
    // would pass the limit on to the tests after it.
    setrlimit(RLIMIT_FSIZE, &prima);
    signal(SIGXFSZ, segnale);

    ASSERT_FALSE(salvato);
    EXPECT_EQ(salvato.errore().messaggio(), "disco: File too large");
    // The old file is unchanged byte for byte, and the next line shows that the unfinished
    // temporary has been removed.
    EXPECT_EQ(leggi_byte(percorso), vecchio);
    EXPECT_EQ(file_cartella(), std::vector<fs::path>{"archivio.bin"});
    EXPECT_EQ(apri().contenuto, contenuto_esempio());
}

TEST_F(ArchivioTest, UnTemporaneoRimastoNonTocca) {
    auto a = apri();
    a.contenuto = contenuto_esempio();
    ASSERT_TRUE(salva_archivio(a));
    // Stands for what a killed save leaves behind. Opening must ignore it, and a later save must
    // neither trip over it nor delete it.
    scrivi_byte(percorso.parent_path() / "archivio.tmp-1-2", {1, 2, 3});
    EXPECT_EQ(apri().contenuto, contenuto_esempio());
    ASSERT_TRUE(salva_archivio(a));
    EXPECT_TRUE(fs::exists(percorso.parent_path() / "archivio.tmp-1-2"));
}

// The number of the save that wrote the file, taken from the first record; 0 stands for an empty
// archive.
std::uint64_t contatore(const Contenuto& c) { return c.record.empty() ? 0 : c.record.front().dati["n"].get<std::uint64_t>(); }

// A process killed at any moment of a save leaves a file that opens with the last or the one before.
TEST_F(ArchivioTest, UccisoDuranteISalvataggi) {
    Archivio a = apri();
    // A fixed seed gives the same series of delays in every run, although the moment the kill
    // lands still depends on the machine.
    std::mt19937 caso(42);
    std::uint64_t nel_file = 0;
    for (int giro = 1; giro <= 25; ++giro) {
        int tubo[2];
        ASSERT_EQ(pipe(tubo), 0);
        // Each round has its own range of numbers, so a value read back shows which round wrote
        // it: round 3 starts at 3000001.
        const std::uint64_t base = static_cast<std::uint64_t>(giro) * 1000000;
        const pid_t figlio = fork();
        ASSERT_GE(figlio, 0);
        if (figlio == 0) {
            close(tubo[0]);
            // Runs until the parent kills it. The child has its own copy of the opened archive,
            // key included, from the fork.
            for (std::uint64_t n = base + 1;; ++n) {
                a.contenuto.record.clear();
                for (int k = 0; k < 300; ++k)
                    a.contenuto.record.push_back({"snippet", "s", 1, {{"n", n}, {"testo", std::string(100, 'x')}}});
                // Leaves with _exit so that the child does not run the parent's exit handlers or
                // the rest of the tests.
                if (!salva_archivio(a)) _exit(1);
                // Sent only after the save has returned, so a number in the pipe stands for a save
                // that was complete.
                if (write(tubo[1], &n, sizeof n) != sizeof n) _exit(2);
            }
        }
        // The parent must close its copy of the writing end, or the reads below would never see
        // the end of the pipe once the child is gone.
        close(tubo[1]);
        // The kill lands somewhere in a run of saves: after the first one (a busy machine may start the child
        // late), at a random moment.
        std::optional<std::uint64_t> riportato;
        std::uint64_t n;
        // Waits for the first complete save, or for the end of the pipe if the child stopped
        // before one.
        if (read(tubo[0], &n, sizeof n) == sizeof n) riportato = n;
        // Waits between 0 and 39999 microseconds.
        std::this_thread::sleep_for(std::chrono::microseconds(caso() % 40000));
        kill(figlio, SIGKILL);
        // Once the child is gone nothing more can enter the pipe, so the last number read from it
        // is final.
        waitpid(figlio, nullptr, 0);
        while (read(tubo[0], &n, sizeof n) == sizeof n) riportato = n;
        close(tubo[0]);
        // With nothing reported, the file should still hold what the round before left.
        const std::uint64_t ultimo = riportato.value_or(nel_file);
        // The kill may fall after the file was replaced but before its number was sent. If 3000007
        // was the last reported, the file may hold 3000007 or 3000008 and nothing else.
        const std::uint64_t prossimo = riportato ? *riportato + 1 : base + 1;
        // Opening must succeed in each round: a half-written file would fail here.
        auto letto = apri();
        nel_file = contatore(letto.contenuto);
        EXPECT_TRUE(nel_file == ultimo || nel_file == prossimo) << "giro " << giro << ": " << nel_file;
    }
    for (const auto& f : file_cartella())
        if (f != "archivio.bin") fs::remove(percorso.parent_path() / f);  // temporaries of killed saves stay behind
}

TEST(Record, InserisciTrovaTrattieni) {
    Archivio a;
    inserisci_record(a, {"profile", "1", 1, 1});
    inserisci_record(a, {"snippet", "1", 1, 2});
    inserisci_record(a, {"profile", "2", 1, 3});
    // Type and id together make the key: the snippet "1" is left alone, and the replaced profile
    // keeps its place at the front.
    inserisci_record(a, {"profile", "1", 9, 4});  // replaced in place
    ASSERT_EQ(a.contenuto.record.size(), 3u);
    EXPECT_EQ(a.contenuto.record[0].dati, 4);
    EXPECT_EQ(a.contenuto.record[0].aggiornato_ms, 9);
    EXPECT_EQ(trova_record(a, "snippet", "1")->dati, 2);
    // Types are compared with their case.
    EXPECT_EQ(trova_record(a, "Snippet", "1"), nullptr);
    // push_back does not look for an existing record, so it can make the duplicate that
    // inserisci_record would have replaced.
    a.contenuto.record.push_back({"profile", "2", 1, 5});
    trattieni_record(a, "profile", "2");  // both copies go
    ASSERT_EQ(a.contenuto.record.size(), 2u);
    EXPECT_EQ(a.contenuto.record[1].tipo, "snippet");
    // Removing a record that is not there changes nothing.
    trattieni_record(a, "profile", "zzz");
    EXPECT_EQ(a.contenuto.record.size(), 2u);
}

// The writer keeps the text of unchanged records; after every kind of change the output must still be exactly
// what writing all records again gives.
TEST(Record, TestiTenutiTraISalvataggi) {
    ListaRecord lista = {{"a", "1", 1, {{"x", 1}}}, {"b", "2", 2, nullptr}, {"c", "3", 3, "t"}};
    // The second text is written from a plain vector, which holds no kept texts, so a stale or
    // misplaced one in the list shows up as a difference.
    auto confronta = [&] {
        std::string tenuto, nuovo;
        lista.scrivi(tenuto);
        cassaforte::scrivi_record_chiari(std::vector<RecordChiaro>(lista.begin(), lista.end()), nuovo);
        EXPECT_EQ(tenuto, nuovo);
    };
    // Fills the kept texts; without this first write the changes below would have nothing stale to
    // expose.
    confronta();
    lista.sostituisci(1, {"b", "2", 9, {{"nuovo", true}}});
    confronta();
    // Removing the first record moves the others down, and their texts must move with them.
    lista.erase_if([](const RecordChiaro& r) { return r.tipo == "a"; });
    confronta();
    lista.push_back({"d", "4", 4, json::array({1, 2})});
    confronta();
    ListaRecord copia = lista;
    // Changes the copy alone; assigning it back then checks that the list drops the texts of its
    // old records.
    copia.sostituisci(0, {"z", "z", 0, 0});
    lista = copia;
    confronta();
    lista.clear();
    // An empty list must still write an empty array.
    confronta();
}

TEST(Record, ModificheNonInviate) {
    Archivio a;
    // With no records there is nothing to send, even for an account the archive does not know.
    EXPECT_FALSE(modifiche_non_inviate(a, "u"));
    a.contenuto.record = {{"profile", "1", 1, 1}, {"profile", "2", 1, "x"}, {"snippet", "3", 1, {{"a", 1}}}};
    auto& s = inserisci_voce_mappa(a, "u");
    EXPECT_FALSE(s.revocato);
    // The document ids differ from the record ids and the order is another one, so the match has
    // to rest on the fingerprints of the data.
    s.base = {{"d1", cassaforte::impronta_dati(nlohmann::json{{"a", 1}})},
              {"d2", cassaforte::impronta_dati(1)},
              {"d3", cassaforte::impronta_dati("x")}};
    EXPECT_FALSE(modifiche_non_inviate(a, "u"));
    // An account without a stored base has sent nothing, so the records count as changes.
    EXPECT_TRUE(modifiche_non_inviate(a, "altro"));
    // Null data counts too: no fingerprint in the base matches it.
    a.contenuto.record.push_back({"key", "4", 1, nullptr});
    EXPECT_TRUE(modifiche_non_inviate(a, "u"));
}

TEST(Record, UuidVersioneQuattro) {
    const auto u = nuovo_uuid();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    // The first digit of the third group is the version; the first of the fourth, at position 19,
    // carries the variant and must be 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    // Lower-case hexadecimal digits and hyphens only.
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_NE(nuovo_uuid(), u);
}

}  // namespace
}  // namespace tessivar::nucleo
