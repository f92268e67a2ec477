#include "servizio/corpo_in_arrivo.hpp"

#include "servizio/file_anonimi.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace tessivar::servizio {
namespace {

// `lunghezza` bytes of `fd` from `inizio` set aside on the file system, so that writing them cannot meet a full disk.
// A file system that cannot set room aside is taken as granting it: a full disk is then met while writing.
bool riserva(int fd, std::size_t inizio, std::size_t lunghezza) {
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(inizio), static_cast<off_t>(lunghezza)) == 0) return true;
        if (errno == EINTR) continue;
        return errno == EOPNOTSUPP || errno == ENOSYS;
    }
}

bool scrivi_tutto(int fd, std::string_view pezzo) {
    for (std::size_t scritti = 0; scritti < pezzo.size();) {
        auto n = ::write(fd, pezzo.data() + scritti, pezzo.size() - scritti);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        scritti += static_cast<std::size_t>(n);
    }
    return true;
}

void leggi_tutto(int fd, char* dove, std::size_t quanti) {
    for (std::size_t letti = 0; letti < quanti;) {
        auto n = ::pread(fd, dove + letti, quanti - letti, static_cast<off_t>(letti));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "a request body's file");
        letti += static_cast<std::size_t>(n);
    }
}

}  // namespace

CorpoInArrivo::CorpoInArrivo(Impegno& impegno, std::size_t capienza) : impegno_(impegno), capienza_(capienza) {}

CorpoInArrivo::~CorpoInArrivo() { chiudi_file(); }

void CorpoInArrivo::chiudi_file() {
    if (fd_ >= 0) ::close(fd_);  // unlinked: closing it frees its disk, and a failure leaves nothing to do
    fd_ = -1;
    disco_.clear();
    raccolta_.clear();
}

bool CorpoInArrivo::apri_file() {
    fd_ = file_anonimo(cartella_temporanea());
    segnala_cartella(fd_ >= 0, errno);
    return fd_ >= 0;
}

bool CorpoInArrivo::fai_posto(std::size_t n) {
    if (guasto_) return false;
    auto fine = std::min(dimensione_ + n, capienza_);
    if (!provato_file_) {
        provato_file_ = true;
        apri_file();
    }
    // A body that began moving to memory goes on moving: it does not hold both budgets while it waits.
    if (su_file() && !memoria_.empty()) return in_memoria(n);
    if (su_file()) {
        while (disco_.size() * passo_corpo < fine) {
            auto passo = impegno_.prendi(Risorsa::disco, passo_corpo);
            if (!passo || !riserva(fd_, disco_.size() * passo_corpo, passo_corpo)) return in_memoria(n);
            disco_.push_back(std::move(passo));
        }
        return true;
    }
    if (!carica_memoria(fine)) return false;
    if (!blocco_.dati()) blocco_ = Blocco(capienza_);
    return true;
}

bool CorpoInArrivo::carica_memoria(std::size_t fine) {
    // As for any request, a body larger than an account's share is charged the share, so that it can run alone.
    auto quota = impegno_.bilanci().totale(Risorsa::memoria) / 2;
    while (memoria_.size() * passo_corpo < fine && (memoria_.size() + 1) * passo_corpo <= quota) {
        auto passo = impegno_.prendi(Risorsa::memoria, passo_corpo);
        if (!passo) return false;
        memoria_.push_back(std::move(passo));
    }
    return true;
}

bool CorpoInArrivo::scarica() {
    if (raccolta_.empty()) return true;
    if (!scrivi_tutto(fd_, raccolta_)) return false;
    raccolta_.clear();
    return true;
}

bool CorpoInArrivo::in_memoria(std::size_t n) {
    // Else the file stays, with the steps taken so far, for the next try.
    if (!carica_memoria(std::min(dimensione_ + n, capienza_))) return false;
    Blocco blocco(capienza_);
    auto su_disco = dimensione_ - raccolta_.size();
    try {
        leggi_tutto(fd_, blocco.dati(), su_disco);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "tessivar-sync: %s\n", e.what());
        guasto_ = true;
        chiudi_file();
        return false;
    }
    if (!raccolta_.empty()) std::memcpy(blocco.dati() + su_disco, raccolta_.data(), raccolta_.size());
    blocco_ = std::move(blocco);
    chiudi_file();
    return true;
}

bool CorpoInArrivo::aggiungi(std::string_view pezzo) {
    if (guasto_) return false;
    if (su_file()) {
        if (raccolta_.size() + pezzo.size() <= raccolta_massima) {
            raccolta_.append(pezzo);
            dimensione_ += pezzo.size();
            return true;
        }
        if (scarica() && scrivi_tutto(fd_, pezzo)) {
            dimensione_ += pezzo.size();
            return true;
        }
        // Room the file system could not set aside, or a failing disk: what came so far moves to memory.
        if (!in_memoria(pezzo.size())) {
            guasto_ = true;
            chiudi_file();
            return false;
        }
    }
    if (!blocco_.dati() || dimensione_ + pezzo.size() > capienza_) {  // no room was made for it
        guasto_ = true;
        return false;
    }
    std::memcpy(blocco_.dati() + dimensione_, pezzo.data(), pezzo.size());
    dimensione_ += pezzo.size();
    return true;
}

Blocco CorpoInArrivo::prendi() {
    if (su_file()) {
        Blocco corpo(dimensione_);
        auto su_disco = dimensione_ - raccolta_.size();
        leggi_tutto(fd_, corpo.dati(), su_disco);
        if (!raccolta_.empty()) std::memcpy(corpo.dati() + su_disco, raccolta_.data(), raccolta_.size());
        chiudi_file();
        return corpo;
    }
    blocco_.accorcia(dimensione_);
    return std::move(blocco_);
}

}  // namespace tessivar::servizio
