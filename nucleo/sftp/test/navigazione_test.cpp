// SFTP handles and browsing through the headless driver against a real sshd with internal-sftp on loopback.
#include "nucleo/sftp/test/pagina.hpp"
#include "nucleo/sftp/test/ssh_muto.hpp"

#include <fstream>

namespace tessivar::nucleo::prova {
namespace {

// Opens, lists, edits and closes remote folders by sending JSON commands to the driver and
// comparing its JSON answers, and where files are involved also the disk itself. A machine must be
// saved first; its id goes into sftp_apri, which answers the numeric handle id that listing and
// file commands then carry. Aperto runs these two steps for the listing and file operation tests,
// while the SftpApri tests do them by hand because opening is what they check. Remote content is
// written directly on disk by the test process, then handed to the login user with possiedi.
struct Aperto {
    prove::CartellaTemporanea casa;
    prove::Sshd sshd;
    CartellaRemota remota;
    // Must stay after casa: the driver gets its HOME and data folder inside it. Members are
    // destroyed in reverse order, so the driver goes before its folder does.
    Pagina pagina{casa};
    std::string macchina_id;
    json id;

    Aperto() {
        macchina_id = pagina.ok("macchina_salva", {{"m", macchina(sshd)}}).get<std::string>();
        // The map from host:port to fingerprint accepts the host key in advance. Without it a
        // first connection answers host_sconosciuto instead of a handle.
        const auto r = pagina.ok("sftp_apri", {{"richiesta", {{"macchina", macchina_id}, {"accettate", {{hp(sshd), sshd.impronta_host()}}}}}});
        id = r["id"];
    }
};

// The temporary stream closes at the end of the statement, so the bytes can be read from the file
// as soon as this returns. An existing file is replaced, not appended to.
void scrivi_file(const fs::path& p, const std::string& testo) { std::ofstream(p, std::ios::binary) << testo; }

// Keeps the order of the answer, so comparing the result checks the sorting as well as the names.
std::vector<std::string> nomi(const json& voci) {
    std::vector<std::string> n;
    for (const auto& v : voci) n.push_back(v["nome"]);
    return n;
}

TEST(SftpApri, DomandaSullaChiavePoiIdCrescentiEChiusura) {
    prove::CartellaTemporanea casa;
    prove::Sshd sshd;
    Pagina pagina(casa);
    const auto m = pagina.ok("macchina_salva", {{"m", macchina(sshd)}});
    // No accepted fingerprint is sent and the data folder is new, so the answer carries what a
    // user needs to decide. The list of known keys is empty for the same reason.
    EXPECT_EQ(pagina.err("sftp_apri", {{"richiesta", {{"macchina", m}}}}),
              json({{"codice", "host_sconosciuto"}, {"host", hp(sshd)}, {"impronta", sshd.impronta_host()},
                    {"noti", json::array()}, {"tipo", "ssh-ed25519"}}));
    EXPECT_EQ(pagina.err("sftp_apri", {{"richiesta", {{"macchina", "nessuna"}}}}), json({{"codice", "macchina_sparita"}}));
    const auto primo = pagina.ok("sftp_apri", {{"richiesta", {{"macchina", m}, {"accettate", {{hp(sshd), sshd.impronta_host()}}}}}});
    EXPECT_EQ(primo, json({{"casa", "/home/" + prove::Sshd::utente()}, {"id", 1}}));
    EXPECT_EQ(primo.dump().find("casa"), 2u);  // keys in sorted order
    // The key is pinned now; ids keep growing after a close.
    EXPECT_EQ(pagina.ok("sftp_chiudi", {{"id", 1}}), nullptr);
    // Closing a handle that is already closed is no error: the answer is null both times.
    EXPECT_EQ(pagina.ok("sftp_chiudi", {{"id", 1}}), nullptr);
    EXPECT_EQ(pagina.err("sftp_elenca", {{"id", 1}, {"cartella", "/"}}), json({{"codice", "sessione_chiusa"}}));
    EXPECT_EQ(pagina.ok("sftp_apri", {{"richiesta", {{"macchina", m}}}})["id"], 2);
    // A page reload closes every handle.
    pagina.ok("avvio", json::object());
    EXPECT_EQ(pagina.err("sftp_elenca", {{"id", 2}, {"cartella", "/"}}), json({{"codice", "sessione_chiusa"}}));
    // The reload closes handles but does not restart the count: 1 and 2 are used up, so the next
    // is 3.
    EXPECT_EQ(pagina.ok("sftp_apri", {{"richiesta", {{"macchina", m}}}})["id"], 3);
}

TEST(SftpApri, CandidatiMortiDannoLUltimoErrore) {
    prove::CartellaTemporanea casa;
    Pagina pagina(casa);
    // Nothing listens on these ports, so both candidates fail to connect.
    const auto morta1 = prove::porta_libera(), morta2 = prove::porta_libera();
    json m = {{"name", "x"}, {"host", "127.0.0.1"}, {"port", morta1}, {"username", "u"}, {"authMethod", "password"},
              {"password", "p"}, {"fallbackHosts", {"127.0.0.1:" + std::to_string(morta2)}}};
    const auto id = pagina.ok("macchina_salva", {{"m", m}});
    const auto e = pagina.err("sftp_apri", {{"richiesta", {{"macchina", id}}}});
    EXPECT_EQ(e["codice"], "connessione");
    // The candidates are the main port and then the fallback; finding morta2 in the detail shows
    // that the error comes from the last one tried.
    EXPECT_NE(e["dettaglio"].get<std::string>().find(std::to_string(morta2)), std::string::npos) << e.dump();
}

TEST(SftpApri, SottosistemaSenzaRispostaPassaAlCandidatoSeguente) {
    // The first host accepts the login and the channel, then never answers the "sftp" subsystem request (a fake of
    // the test: see SshMuto). The request's answer is not awaited: the version exchange's 10 s run out and the
    // handle opens on the fallback host, a real sshd.
    prove::CartellaTemporanea casa;
    prove::Sshd sshd;
    // The fake server uses the host key file of the real sshd, which is why the same fingerprint
    // is accepted below for both addresses.
    SshMuto muto(sshd.cartella() / "host");
    Pagina pagina(casa);
    const auto muto_hp = "127.0.0.1:" + std::to_string(muto.porta());
    auto m = macchina(sshd);
    // Only the port changes. The user and password stay those of the real sshd, which the fallback
    // needs; the fake takes any password.
    m["port"] = muto.porta();
    m["fallbackHosts"] = {hp(sshd)};
    const auto id = pagina.ok("macchina_salva", {{"m", m}});
    const auto inizio = std::chrono::steady_clock::now();
    const auto r = pagina.risposta(
        pagina.invia("sftp_apri", {{"richiesta", {{"macchina", id},
                                                   {"accettate", {{muto_hp, sshd.impronta_host()},
                                                                  {hp(sshd), sshd.impronta_host()}}}}}}),
        std::chrono::seconds(40));
    // The id is 1 although two hosts were tried: the failed candidate uses up no handle number.
    EXPECT_EQ(r["ok"], json({{"casa", "/home/" + prove::Sshd::utente()}, {"id", 1}})) << r.dump();
    EXPECT_TRUE(muto.sottosistema_chiesto());
    // The lower bound shows that the first host was given up by the timeout and not by an early
    // refusal.
    EXPECT_GE(std::chrono::steady_clock::now() - inizio, std::chrono::seconds(10));
}

TEST(SftpElenca, OrdineCollegamentiNascostiEAttributi) {
    Aperto a;
    const auto& r = a.remota.percorso();
    fs::create_directories(r / "zeta");
    fs::create_directories(r / "Beta");
    for (const auto* n : {"b", "A", "_x", "Y", "\xc3\xa9", ".nascosto", "alfa"}) scrivi_file(r / n, "12345");
    fs::create_symlink("zeta", r / "link");
    fs::create_symlink("manca", r / "rotto");
    // Comes after the last creation, since it changes the owner only of what exists by then. It
    // uses lchown, so the links themselves change owner and the dangling one causes no failure.
    a.remota.possiedi(r);
    const auto voci = a.pagina.ok("sftp_elenca", {{"id", a.id}, {"cartella", r.string()}});
    // Folders come first, then the rest with case ignored. By plain bytes "A" (0x41) and "Y"
    // (0x59) would precede "_x" (0x5f); in lower case they start at 0x61 and follow it. The
    // accented name starts with byte 0xc3, after all ASCII.
    EXPECT_EQ(nomi(voci), (std::vector<std::string>{"Beta", "zeta", ".nascosto", "_x", "A", "alfa", "b", "link", "rotto",
                                                    "Y", "\xc3\xa9"}));
    for (const auto& v : voci) {
        const auto n = v["nome"].get<std::string>();
        EXPECT_EQ(v.size(), 6u);
        // Entries describe the link and not its target: "link" points to the folder zeta, yet it
        // is no folder here and sorts among the files.
        if (n == "link" || n == "rotto") {
            EXPECT_EQ(v["collegamento"], true);
            EXPECT_EQ(v["cartella"], false);
            // The mask 0170000 keeps the file type bits of the mode and drops the permissions:
            // 0120000 is a symbolic link, 0100000 a regular file.
            EXPECT_EQ(v["permessi"].get<std::uint32_t>() & 0170000, 0120000u);
        } else if (n == "alfa") {
            EXPECT_EQ(v["dimensione"], 5);
            EXPECT_EQ(v["permessi"].get<std::uint32_t>() & 0170000, 0100000u);
            EXPECT_TRUE(v["modificato"].is_number());
        }
    }
    // An empty folder answers [], a missing one the server's status.
    EXPECT_EQ(a.pagina.ok("sftp_elenca", {{"id", a.id}, {"cartella", (r / "zeta").string()}}), json::array());
    const auto e = a.pagina.err("sftp_elenca", {{"id", a.id}, {"cartella", (r / "manca").string()}});
    EXPECT_EQ(e["codice"], "connessione");
    EXPECT_TRUE(e["dettaglio"].get<std::string>().starts_with("No such file: ")) << e.dump();
}

TEST(SftpElenca, VentiElenchiInsiemeSuUnHandle) {
    Aperto a;
    const auto& r = a.remota.percorso();
    for (int i = 0; i < 300; ++i) scrivi_file(r / ("f" + std::to_string(i)), "x");
    a.remota.possiedi(r);
    std::vector<int> chiamate;
    // All twenty calls are sent before any answer is read, so they can overlap on the one handle.
    // Answers are matched by call id and may arrive in any order.
    for (int i = 0; i < 20; ++i) chiamate.push_back(a.pagina.invia("sftp_elenca", {{"id", a.id}, {"cartella", r.string()}}));
    for (int c : chiamate) {
        const auto risposta = a.pagina.risposta(c);
        ASSERT_TRUE(risposta.contains("ok")) << risposta.dump();
        EXPECT_EQ(risposta["ok"].size(), 300u);
    }
}

TEST(SftpElenca, ServerMutoDopoDieciSecondiDaTimeoutEPoiTornaUsabile) {
    Aperto a;
    a.sshd.sospendi();
    const auto inizio = std::chrono::steady_clock::now();
    const auto r = a.pagina.chiama("sftp_elenca", {{"id", a.id}, {"cartella", a.remota.percorso().string()}});
    const auto trascorso = std::chrono::steady_clock::now() - inizio;
    // Wakes the server before the checks, and after the time is taken so that waking it is not
    // counted.
    a.sshd.risveglia();
    EXPECT_EQ(r["err"], json({{"codice", "connessione"}, {"dettaglio", "Timeout"}})) << r.dump();
    // Half a second of tolerance below the nominal ten; the upper bound tells this timeout from a
    // much longer wait.
    EXPECT_GE(trascorso, std::chrono::milliseconds(9500));
    EXPECT_LT(trascorso, std::chrono::seconds(15));
    // The late reply is dropped; the handle lists again.
    EXPECT_EQ(a.pagina.ok("sftp_elenca", {{"id", a.id}, {"cartella", a.remota.percorso().string()}}), json::array());
}

TEST(SftpOperazioni, CreaRinominaEliminaEdErroriEsatti) {
    Aperto a;
    const auto r = a.remota.percorso();
    // Adds the open handle's id to the arguments, replacing any given, and returns the whole
    // answer so that a caller can look at either "ok" or "err".
    auto chiama = [&](const std::string& cmd, json args) {
        args["id"] = a.id;
        return a.pagina.chiama(cmd, std::move(args));
    };
    EXPECT_EQ(chiama("sftp_crea_cartella", {{"percorso", a.remota / "nuova"}})["ok"], nullptr);
    EXPECT_TRUE(fs::is_directory(r / "nuova"));
    const auto di_nuovo = chiama("sftp_crea_cartella", {{"percorso", a.remota / "nuova"}});
    EXPECT_EQ(di_nuovo["err"], json({{"codice", "connessione"}, {"dettaglio", "Failure: Failure"}})) << di_nuovo.dump();

    scrivi_file(r / "nuova" / "dentro", "x");
    a.remota.possiedi(r);
    // The flag selects folder removal, which is not recursive: a folder with content is refused
    // and its file stays.
    const auto piena = chiama("sftp_elimina", {{"percorso", a.remota / "nuova"}, {"cartella", true}});
    EXPECT_EQ(piena["err"]["codice"], "connessione");
    EXPECT_TRUE(fs::exists(r / "nuova" / "dentro"));
    const auto non_file = chiama("sftp_elimina", {{"percorso", a.remota / "nuova"}, {"cartella", false}});
    EXPECT_EQ(non_file["err"]["codice"], "connessione");
    // A wrongly typed argument is answered with a plain string, not with an object holding a code.
    // The text "true" is not converted to a boolean.
    EXPECT_EQ(chiama("sftp_elimina", {{"percorso", a.remota / "nuova"}, {"cartella", "true"}})["err"],
              "invalid args `cartella` for command `sftp_elimina`: invalid type: string \"true\", expected a boolean");

    EXPECT_EQ(chiama("sftp_rinomina", {{"da", a.remota / "nuova"}, {"a", a.remota / "altra"}})["ok"], nullptr);
    EXPECT_TRUE(fs::exists(r / "altra" / "dentro"));
    const auto manca = chiama("sftp_rinomina", {{"da", a.remota / "manca"}, {"a", a.remota / "x"}});
    EXPECT_EQ(manca["err"], json({{"codice", "connessione"}, {"dettaglio", "No such file: No such file"}}));
    // The file goes first because the folder can be removed only once it is empty.
    EXPECT_EQ(chiama("sftp_elimina", {{"percorso", a.remota / "altra/dentro"}, {"cartella", false}})["ok"], nullptr);
    EXPECT_EQ(chiama("sftp_elimina", {{"percorso", a.remota / "altra"}, {"cartella", true}})["ok"], nullptr);
    EXPECT_FALSE(fs::exists(r / "altra"));
    const auto negato = chiama("sftp_crea_cartella", {{"percorso", "/root/vietata"}});
    EXPECT_EQ(negato["err"], json({{"codice", "connessione"}, {"dettaglio", "Permission denied: Permission denied"}}));
    // Calls the page directly because the lambda would overwrite the id. A handle that was never
    // opened gets the same answer as a closed one.
    EXPECT_EQ(a.pagina.err("sftp_rinomina", {{"id", 99}, {"da", "a"}, {"a", "b"}}), json({{"codice", "sessione_chiusa"}}));
}

}  // namespace
}  // namespace tessivar::nucleo::prova
