#!/usr/bin/env bash
# The concurrency checks: the runtime, HTTP client, session and SSH tests and the sync server's HTTP suite under
# ThreadSanitizer; the runtime's and HTTP client's tests (the drain stress test among them), the SSH test with a
# server that ignores the channel's window, the sync server's HTTP suite and the window under stress under
# AddressSanitizer with UndefinedBehaviorSanitizer. Only the programs they need are built. The two checkers go side
# by side, each line named by its checker, each run as soon as its own build is over: the builds yield the processor
# to the runs (and to whatever runs beside this script), which mostly wait on their peers and timers.
set -euo pipefail
radice=${TESSIVAR_RADICE:-$(cd "$(dirname "$0")/../.." && pwd)}
tsan=$radice/build-tsan
asan=$radice/build-asan
prepara() {  # folder, sanitizer, targets...
  local cartella=$1 tipo=$2
  shift 2
  cmake -S "$radice" -B "$cartella" -G Ninja -DTESSIVAR_SANITIZZA="$tipo" -DTESSIVAR_PROVE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
  nice -n 10 ninja -C "$cartella" "$@" >/dev/null
}
accanto() {  # accanto TAG COMMAND...: in the background, every line tagged
  "${@:2}" 2>&1 | sed -u "s/^/[$1] /"
}
aspetta() {  # aspetta PID...: fails when any of them failed, after all have ended
  local esito=0 p
  for p in "$@"; do wait "$p" || esito=1; done
  return $esito
}

# The sync server's suites hold checks of fairness and of time: the two checkers' runs of them take turns.
suite_servizio=$(mktemp)
trap 'rm -f "$suite_servizio"' EXIT

con_tsan() (
  set -euo pipefail
  echo "Building for ThreadSanitizer"
  prepara "$tsan" thread runtime_test rete_test nucleo_sessioni_test ssh_test tessivar-sync
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$radice/scripts/prove.d/tsan.supp"
  echo "ThreadSanitizer: runtime, HTTP client, sessions, SSH"
  "$tsan/motori/runtime/runtime_test" --gtest_brief=1
  "$tsan/motori/rete/rete_test" --gtest_brief=1
  "$tsan/nucleo/sessioni/nucleo_sessioni_test" --gtest_brief=1
  # The key readers' derivations are single-threaded and slow under the sanitizer: left to the ordinary run.
  "$tsan/motori/ssh/ssh_test" --gtest_brief=1 --gtest_filter='-CostiChiavi.*:Chiavi*.*:*Ppk*.*'
  echo "ThreadSanitizer: the sync server"
  TESSIVAR_COSTRUZIONE=$tsan flock "$suite_servizio" bash "$radice/scripts/prove.d/servizio.sh"
)

con_asan() (
  set -euo pipefail
  echo "Building for AddressSanitizer with UndefinedBehaviorSanitizer"
  prepara "$asan" address,undefined runtime_test rete_test ssh_test tessivar-sync tessivar
  export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
  echo "AddressSanitizer with UndefinedBehaviorSanitizer: runtime, HTTP client"
  "$asan/motori/runtime/runtime_test" --gtest_brief=1 --gtest_repeat=3
  "$asan/motori/rete/rete_test" --gtest_brief=1
  # A server that sends past the channel's window while the channel opens: what our side reads then stays in bounds.
  "$asan/motori/ssh/ssh_test" --gtest_brief=1 --gtest_filter='FinestraOstile.*'
  # The server faces strangers: its HTTP suites (hostile clients among them) under both checkers, any finding fatal.
  echo "AddressSanitizer with UndefinedBehaviorSanitizer: the sync server"
  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" TESSIVAR_COSTRUZIONE=$asan flock "$suite_servizio" \
    bash "$radice/scripts/prove.d/servizio.sh"
  echo "AddressSanitizer: the window under stress"
  # The run ends itself within its length and two minutes; the outer limit only guards the runner. Its display
  # numbers start far from those of the window tests that may run beside it.
  STRESS_SCHERMO=300 ASAN_OPTIONS="detect_leaks=0 abort_on_error=1" timeout 300 bash "$radice/prove/guscio_stress.sh" "$asan/guscio/tessivar" 60
)

accanto tsan con_tsan &
prove_tsan=$!
accanto asan con_asan &
prove_asan=$!
aspetta $prove_tsan $prove_asan
