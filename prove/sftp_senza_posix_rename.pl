#!/usr/bin/perl
# A test SFTP server without "posix-rename@openssh.com": OpenSSH's sftp-server behind a filter that drops that
# extension from the VERSION reply and passes every other byte through unchanged. sshd runs it as a Subsystem.
use strict;
use warnings;
use IPC::Open2;

my $pid = open2(my $da_server, my $a_server, '/usr/lib/openssh/sftp-server');
binmode $_ for (\*STDIN, \*STDOUT, $da_server, $a_server);

sub leggi {
    my ($fh, $n) = @_;
    my $dati = '';
    while (length($dati) < $n) {
        my $r = sysread($fh, $dati, $n - length($dati), length($dati));
        return undef unless $r;
    }
    return $dati;
}

sub scrivi {
    my ($fh, $dati) = @_;
    while (length $dati) {
        my $n = syswrite($fh, $dati) // exit 1;
        substr($dati, 0, $n) = '';
    }
}

if (fork() == 0) {
    close $da_server;
    my $b;
    while (sysread(STDIN, $b, 65536)) { scrivi($a_server, $b) }
    exit 0;
}
close $a_server;

my $lunghezza = unpack('N', leggi($da_server, 4) // exit 1);
my $corpo = leggi($da_server, $lunghezza) // exit 1;
my ($tipo, $versione) = unpack('C N', $corpo);
my $resto = substr($corpo, 5);
my $nuovo = pack('C N', $tipo, $versione);
while (length $resto) {
    my ($nome, $valore);
    ($nome, $resto) = (substr($resto, 4, unpack('N', $resto)), substr($resto, 4 + unpack('N', $resto)));
    ($valore, $resto) = (substr($resto, 4, unpack('N', $resto)), substr($resto, 4 + unpack('N', $resto)));
    next if $nome eq 'posix-rename@openssh.com';
    $nuovo .= pack('N/a* N/a*', $nome, $valore);
}
scrivi(\*STDOUT, pack('N', length $nuovo) . $nuovo);
my $b;
while (sysread($da_server, $b, 65536)) { scrivi(\*STDOUT, $b) }
waitpid($pid, 0);
