#!/usr/bin/env bash
# A code-signing certificate for the release tests, made with OpenSSL: a CA of its own, a
# signer with the code-signing extended key usage, and the PKCS#12 file with its password
# in a file, as the vendor hands them to scripts/release.sh.
#   make-code-signing-cert.sh DIR [SUBJECT]
# Writes DIR/ca.pem, DIR/signer.p12 and DIR/signer.pass, and a timestamp authority of the
# same CA (DIR/tsa.*). SUBJECT defaults to the company of the programs' version blocks
# ("/O=Velmora/CN=Velmora").
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: make-code-signing-cert.sh DIR [SUBJECT]" >&2; exit 2; }
dir=$1 subject=${2:-/O=Velmora/CN=Velmora}
mkdir -p "$dir"
cd "$dir"
ssl() { openssl "$@" 2>/dev/null; }

ssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3 \
  -subj "/O=Rotulana Testes/CN=Rotulana Test Code Signing CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
ssl req -utf8 -new -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "$subject"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
ssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -extfile signer.ext -out signer.pem
# a password with blanks and a quote: it must never pass through a command line
printf '%s\n' "senha de teste 'rotulana' $RANDOM" >signer.pass
ssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -name "$subject" \
  -passout file:signer.pass -out signer.p12
rm -f signer.csr signer.ext

# A timestamp authority of the same CA, for `openssl ts -reply -config DIR/tsa.cnf`.
ssl req -new -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj "/O=Rotulana Testes/CN=Rotulana Test TSA"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' >tsa.ext
ssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -extfile tsa.ext -out tsa.pem
echo 01 >tsa.serial
cat >tsa.cnf <<CNF
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = $PWD/tsa.serial
signer_cert = $PWD/tsa.pem
signer_key = $PWD/tsa.key
certs = $PWD/ca.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
CNF
rm -f tsa.csr tsa.ext ca.srl
