// A download whose local disk refuses more bytes part-way: the partial file is written on the blocking pool while
// the next replies come in, so the refusal shows up a buffer later; the download must still fail with the system's
// error, leave no partial file and end at once. The refusal is the process's file-size limit, the one local write
// failure a test can cause without a full file system.
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/sftp_trasferimenti.hpp"
#include "motori/ssh/test/aiuti.hpp"
#include "prove/processo.hpp"
#include "prove/sshd.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <random>

namespace tessivar::ssh {
namespace {

namespace fs = std::filesystem;
using prove::Sshd;

// Lowers the file-size limit of the whole process while it lives; writes past it fail with EFBIG.
class LimiteFile {
public:
    explicit LimiteFile(rlim_t byte) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &prima_);
        rlimit nuovo = prima_;
        nuovo.rlim_cur = byte;
        if (setrlimit(RLIMIT_FSIZE, &nuovo) != 0) throw std::runtime_error("setrlimit");
    }
    ~LimiteFile() { setrlimit(RLIMIT_FSIZE, &prima_); }
    LimiteFile(const LimiteFile&) = delete;
    LimiteFile& operator=(const LimiteFile&) = delete;

private:
    rlimit prima_{};
};

TEST(SftpDisco, UnaScritturaRifiutataFermaIlDownloadSenzaAvanzi) {
    runtime::Runtime rt{2};
    Sshd sshd;
    prove::CartellaTemporanea cartella;  // shared with the test user, who runs the server side
    fs::permissions(cartella.percorso(), fs::perms::all);
    constexpr std::size_t dimensione = 6 << 20;
    {
        std::mt19937_64 g(7);
        std::string dati(dimensione, '\0');
        for (auto& c : dati) c = static_cast<char>(g());
        std::ofstream(cartella / "remoto", std::ios::binary) << dati;
    }
    auto store = std::make_shared<prova::HostNotiMemoria>();
    auto ssh = prova::aspetta(rt, connetti(prova::piano_password(sshd, sshd.porta(), store)));
    ASSERT_TRUE(ssh) << testo(ssh.errore());

    // Refused in the middle of the copy, at a buffer's edge, and with only the last bytes left to write.
    for (const rlim_t limite : {rlim_t(2 << 20) + 4096, rlim_t(3 << 20), rlim_t(dimensione - 100)}) {
        SCOPED_TRACE(limite);
        ControlloTrasferimento c{std::make_shared<std::atomic<bool>>(false), {}, &rt.pool_bloccante()};
        Esito<std::uint64_t> giu = ErroreSsh::connessione("not run");
        {
            const LimiteFile limitato(limite);
            giu = prova::aspetta(rt, scarica_file(*ssh, (cartella / "remoto").string(), cartella / "locale", c));
        }
        ASSERT_FALSE(giu);
        EXPECT_EQ(testo(giu.errore()), "File too large (os error 27)");
        EXPECT_FALSE(fs::exists(cartella / "locale"));
        EXPECT_FALSE(fs::exists(cartella / "locale.tessivar-parte"));
    }
    auto giu = prova::aspetta(rt, scarica_file(*ssh, (cartella / "remoto").string(), cartella / "locale",
                                                     {std::make_shared<std::atomic<bool>>(false), {}, &rt.pool_bloccante()}));
    ASSERT_TRUE(giu) << testo(giu.errore());
    EXPECT_EQ(*giu, dimensione);
    EXPECT_EQ(fs::file_size(cartella / "locale"), dimensione);
}

}  // namespace
}  // namespace tessivar::ssh
